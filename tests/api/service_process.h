// Runs build/brevanto as a child process for API tests: its own temporary
// HOME and working directory, a configuration file with a free HTTP port,
// and every network setting pointed at the loopback interface.
#ifndef BREVANTO_TESTS_API_SERVICE_PROCESS_H_
#define BREVANTO_TESTS_API_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace brevanto::test {

class ServiceProcess {
 public:
  // `udp_port` 0 picks a free one; instances that are to see each other
  // share one.
  explicit ServiceProcess(uint16_t udp_port = 0);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Writes Brevanto.conf; by default with a free port and file level llAll.
  void WriteConfig(const std::string& text);
  void WriteConfigWithPort(uint16_t port);
  // Extra or overriding environment variables for the child.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The largest file the child may write, as a service manager's limit
  // sets it (0: the test process's own limit).
  void SetFileSizeLimit(uint64_t bytes) { file_size_limit_ = bytes; }

  // Starts the process; does not wait.
  void Launch();
  // Launches and waits until the service has started on its port and
  // answers Ping; false when it never does. A port that another process
  // took first is replaced by a free one.
  bool Start();
  // True once `text` appeared on standard output (waits up to `timeout_ms`).
  bool WaitForOutput(const std::string& text, int timeout_ms = 10000);
  // Writes a line to the child's standard input.
  void SendLine(const std::string& line);
  // Closes the child's standard input (end of input).
  void CloseInput();
  // Waits for the child to end and for Output to hold all it wrote; its exit
  // status, or -1 after `timeout_ms`.
  int WaitExit(int timeout_ms = 10000);
  // Ends the child (SIGTERM, then SIGKILL) if it still runs.
  void Kill();
  // Ends the child at once with SIGKILL, as a crash would, and waits for it.
  // HOME and the working directory stay, so Launch or Start runs the
  // service again on the same files.
  void KillHard();

  std::string Output();
  // Every log file under the application folder, concatenated.
  std::string Logs() const;
  // The main log of today.
  std::string MainLog() const;
  // The main log once it holds `text` (lines are written after the answer
  // has gone out); what it holds after `timeout_ms` otherwise.
  std::string WaitForMainLog(const std::string& text, int timeout_ms = 10000) const;

  // The service's database file in its application folder; empty while
  // there is none.
  std::string DatabaseFile() const;

  // The service's resident memory in KiB, from /proc; -1 when unreadable.
  long ResidentKiB() const;

  const std::string& home() const { return home_; }
  const std::string& workdir() const { return workdir_; }
  std::string app_folder() const { return home_ + "/Movira"; }
  uint16_t http_port() const { return http_port_; }
  uint16_t udp_port() const { return udp_port_; }
  pid_t pid() const { return pid_; }

 private:
  // Closes the pipes and joins the output reader once the child has ended.
  void ReleaseChild();

  std::string root_, home_, workdir_;
  uint16_t http_port_ = 0;
  uint16_t udp_port_ = 0;
  std::map<std::string, std::string> env_;
  uint64_t file_size_limit_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  bool exited_ = false;
  int exit_status_ = -1;
};

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_API_SERVICE_PROCESS_H_
