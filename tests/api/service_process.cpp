/*
 * Runs the service binary as a child process in its own temporary folder and watches it through an
 * output pipe and its log files. The constructor makes the folder, picks the ports and writes the
 * config. Start launches the child and waits for the service's own start line plus a Ping,
 * relaunching on a new port when the bind was lost. A reader thread appends everything the child
 * prints to output_ under mutex_, which Output and WaitForOutput read. Kill, KillHard and the
 * destructor end the child and release the pipes, while the log helpers reread the files on every
 * call.
 */
#include "tests/api/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/raw_http_client.h"
#include "tests/support/text_count.h"

#ifndef BREVANTO_BINARY
#error "BREVANTO_BINARY must name the service executable"
#endif

namespace brevanto::test {

namespace fs = std::filesystem;

ServiceProcess::ServiceProcess(uint16_t udp_port) {
  // mkdtemp replaces the XXXXXX in place; the destructor removes the folder and everything below
  // it.
  char tmpl[] = "/tmp/brevanto-api-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = dir;
  home_ = root_ + "/home";
  workdir_ = root_ + "/work";
  fs::create_directories(home_);
  fs::create_directories(workdir_);
  // A udp_port of 0 means a free port is picked here.
  udp_port_ = udp_port != 0 ? udp_port : FreeUdpPort();
  // The config is written now, so Start works with no further setup; this call also sets
  // http_port_.
  WriteConfigWithPort(FreeTcpPort());
}

ServiceProcess::~ServiceProcess() {
  // The child is ended first, so it no longer writes into the folder being removed. A failed
  // removal is ignored.
  Kill();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void ServiceProcess::WriteConfig(const std::string& text) {
  // Each call replaces the whole config file.
  std::ofstream(workdir_ + "/Brevanto.conf", std::ios::binary | std::ios::trunc) << text;
}

void ServiceProcess::WriteConfigWithPort(uint16_t port) {
  http_port_ = port;
  WriteConfig("{\"http_port\":" + std::to_string(port) + ",\"log_level_to_file\":2,\"log_level_to_screen\":1}");
}

void ServiceProcess::Launch() {
  // Everything the child needs is prepared before fork: only async-signal-
  // safe calls run between fork and exec.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The addresses are forced to loopback so the service reaches only the fake operator on this
  // machine. An inherited BREVANTO_ADMIN_PIN is dropped, and env_ from the test is applied last,
  // so it wins over all of these.
  env["HOME"] = home_;
  env["BREVANTO_OFD_HOST"] = "127.0.0.1";
  env["BREVANTO_HOST_IP"] = "127.0.0.1";
  env["BREVANTO_BROADCAST_ADDR"] = "127.255.255.255";
  env["BREVANTO_UDP_PORT"] = std::to_string(udp_port_);
  env.erase("BREVANTO_ADMIN_PIN");
  for (const auto& kv : env_) env[kv.first] = kv.second;
  std::vector<std::string> env_strings;
  for (const auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // These point into env_strings, which stays alive until execve has copied them in the child.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = BREVANTO_BINARY;
  char* argv[] = {binary.data(), nullptr};

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's ends out of the executed child. The copies dup2 makes onto 0, 1
  // and 2 lose that flag, so those descriptors survive exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    // Exit codes 126, 125 and 127 tell a failed chdir, setrlimit and exec apart in the status
    // WaitExit returns.
    if (chdir(workdir_.c_str()) != 0) _exit(126);
    // A limit of 0 leaves the file size unlimited.
    if (file_size_limit_ != 0) {
      const rlimit limit{static_cast<rlim_t>(file_size_limit_), static_cast<rlim_t>(file_size_limit_)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  // State is reset so a relaunch after Kill starts clean.
  pid_ = pid;
  exited_ = false;
  exit_status_ = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
  }
  close(in_pipe[0]);
  // Without this close, read in the reader would never see end of file after the child exits.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // The loop ends on end of file or on a read error, and end of file comes only once every write
  // end of the pipe is closed.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

bool ServiceProcess::Start() {
  // The port was free when it was chosen, but a test running beside this
  // one may bind it before the service does. The service then stays up
  // without listening, and a Ping would be answered by the other test's
  // service: only this service's own start line shows that the port is
  // its own. A port lost that way is replaced by another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string started = "Service started. Listening ports: " + std::to_string(http_port_) + " [http]";
    // The log folder keeps lines from earlier launches, so only a count above this one proves the
    // new launch started.
    const size_t started_before = CountOccurrences(MainLog(), started);  // earlier runs on this folder
    Launch();
    bool port_lost = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountOccurrences(MainLog(), started) > started_before &&
          HttpRequest(http_port_, "GET", "/Ping").status == 200) {
        return true;
      }
      int status = 0;
      // exit_status_ keeps the raw waitpid status here, not the decoded value that WaitExit
      // stores.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = status;
        return false;
      }
      const std::string out = Output();
      // A stop that carries THttpBindError means the port was lost and leads to a retry. Any other
      // stop fails at once.
      if (out.find("Brevanto service stoped.") != std::string::npos) {
        if (out.find("[THttpBindError]") == std::string::npos) return false;
        port_lost = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A timeout without a lost port returns false and leaves the child for Kill or the destructor
    // to end.
    if (!port_lost) return false;
    Kill();
    // After three lost ports in a row, the loop ends and Start returns false.
    WriteConfigWithPort(FreeTcpPort());
  }
  return false;
}

std::string ServiceProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool ServiceProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches text that arrived during the final sleep.
  return Output().find(text) != std::string::npos;
}

void ServiceProcess::SendLine(const std::string& line) {
  const std::string data = line + "\n";
  if (stdin_fd_ >= 0) {
    // Short writes are not retried, and nothing is sent once CloseInput has run.
    [[maybe_unused]] ssize_t n = write(stdin_fd_, data.data(), data.size());
  }
}

void ServiceProcess::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

int ServiceProcess::WaitExit(int timeout_ms) {
  if (pid_ < 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // The result is the exit code, or 128 plus the signal number, so a child ended by SIGKILL
      // (9) gives 137. On timeout the function returns -1.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is gone, but what it wrote last may still be in the pipe:
  // the reader ends once it has read everything.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

void ServiceProcess::Kill() {
  if (pid_ > 0 && !exited_) {
    // The child gets 5 s after SIGTERM to exit before SIGKILL is sent.
    kill(pid_, SIGTERM);
    if (WaitExit(5000) == -1) {
      kill(pid_, SIGKILL);
      WaitExit(5000);
    }
  }
  ReleaseChild();
}

void ServiceProcess::KillHard() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    WaitExit(10000);
  }
  ReleaseChild();
}

void ServiceProcess::ReleaseChild() {
  // Stdin is closed first. The reader is joined before stdout_fd_ is closed, because the reader
  // thread still reads from it.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

std::string ServiceProcess::Logs() const {
  std::string all;
  std::error_code ec;
  const fs::path logs = app_folder() + "/LOGS";
  if (!fs::exists(logs, ec)) return all;
  // Every regular file under LOGS is appended, in the directory iteration order.
  for (const auto& entry : fs::recursive_directory_iterator(logs, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

std::string ServiceProcess::DatabaseFile() const {
  std::error_code ec;
  // Returns the first .db file in the folder, or an empty string when there is none.
  for (const auto& entry : fs::directory_iterator(app_folder(), ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".db") return entry.path().string();
  }
  return std::string();
}

long ServiceProcess::ResidentKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // VmRSS is given in kB; std::stol skips the spaces before the number. The result is -1 when no
    // such line is read, for instance after the process has gone.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string ServiceProcess::MainLog() const {
  std::string all;
  std::error_code ec;
  const fs::path logs = app_folder() + "/LOGS";
  if (!fs::exists(logs, ec)) return all;
  for (const auto& entry : fs::recursive_directory_iterator(logs, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Only files whose names end in the 13 characters "_Brevanto.log" are read.
    if (name.size() < 13 || name.substr(name.size() - 13) != "_Brevanto.log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

std::string ServiceProcess::WaitForMainLog(const std::string& text, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string log = MainLog();
    // Returns the last log read whether or not the text was found, so callers must search it
    // themselves.
    if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brevanto::test
