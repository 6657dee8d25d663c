// Round trip of RunSynchronized from worker threads to a main thread that
// serves the queue the way the main loop does (it sleeps until a call is
// handed over). A hand-off must cost microseconds, not a poll period. Beside
// it, the cost of a log line, which needs no hand-off.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_mask.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"

namespace {

// A thread that plays the main loop for the length of one benchmark.
class MainLoop {
 public:
  MainLoop() {
    thread_ = std::thread([this] {
      while (!started_.load()) std::this_thread::yield();
      while (!stop_.load()) WaitAndProcessSynchronized();
      ProcessSynchronizedCalls();
    });
    SetMainThreadId(thread_.get_id());
    started_.store(true);
  }
  ~MainLoop() {
    stop_.store(true);
    WakeMainThread();
    thread_.join();
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<MainLoop> g_loop;

void StartLoop(const benchmark::State& state) {
  if (state.thread_index() == 0) g_loop = std::make_unique<MainLoop>();
}
void StopLoop(const benchmark::State& state) {
  if (state.thread_index() == 0) g_loop.reset();
}

void BM_HandOffRoundTrip(benchmark::State& state) {
  long long counter = 0;
  for (auto _ : state) {
    RunSynchronized([&counter] { ++counter; });
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOffRoundTrip)->Setup(StartLoop)->Teardown(StopLoop)->Threads(1)->Threads(4)->UseRealTime();

// CPU time of the whole process (every thread, the writer's included).
double ProcessCpuNs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3);
}

// Process CPU per line between a benchmark's first and last thread.
std::atomic<double> g_cpu_start{0};
void StartCpu(const benchmark::State& state) {
  if (state.thread_index() == 0) g_cpu_start.store(ProcessCpuNs());
}
void ReportCpu(benchmark::State& state) {
  // Set by the first thread only: the counters of all threads are summed.
  state.counters["process_cpu_ns_per_line"] =
      (ProcessCpuNs() - g_cpu_start.load()) / static_cast<double>(state.iterations() * state.threads());
}

constexpr const char* kLogText = R"(Request body: {"pin":"1234","kkm_ofd_id":5,"items":[1,2,3]})";

// Lines logged the service's way: on the calling thread, into the file kept
// open under the log lock. With several threads they share the main log, as
// the connection threads of the service do. No main loop runs: none is
// needed.
void BM_LogLineToFile(benchmark::State& state) {
  static TSettings saved;
  static std::string file;
  if (state.thread_index() == 0) {
    saved = FSettings;
    FSettings.log_level_to_file = llAll;
    FSettings.log_level_to_screen = llNone;
    file = GetLogFileName("bench");
    StartCpu(state);
  }
  for (auto _ : state) WriteLog(file, kLogText, ltInfo);
  if (state.thread_index() == 0) {
    FSettings = saved;
    ReportCpu(state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The other way to keep lines in order per file: format on the calling
// thread, queue the line, and let one writer thread append what has piled
// up with one write. Under a steady stream it costs less per line than the
// lock (it batches the writes). The service still logs under the lock: a
// receipt writes about 20 lines, so the difference is a small part of its
// CPU time, and a line is in the file when its call returns (a crash loses
// none, a reader sees it at once).
class TQueuedLogWriter {
 public:
  explicit TQueuedLogWriter(const std::string& file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    thread_ = std::thread([this] { Run(); });
  }
  ~TQueuedLogWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    has_work_.notify_one();
    thread_.join();
    ::close(fd_);
  }
  void Queue(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(line));
    }
    has_work_.notify_one();
  }

 private:
  void Run() {
    std::vector<std::string> batch;
    std::string data;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        has_work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      data.clear();
      for (const std::string& line : batch) data.append(line).append("\r\n");
      batch.clear();
      if (fd_ >= 0 && ::write(fd_, data.data(), data.size()) < 0) return;
    }
  }

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable has_work_;
  std::vector<std::string> queue_;
  bool stop_ = false;
  std::thread thread_;
};

std::unique_ptr<TQueuedLogWriter> g_queued;

void BM_LogLineQueuedWriter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_queued = std::make_unique<TQueuedLogWriter>(GetLogFileName("bench_queued"));
    StartCpu(state);
  }
  for (auto _ : state) {
    g_queued->Queue(FormatLogLine(std::chrono::system_clock::now(), MaskLogSecrets(kLogText)));
  }
  // The writer's last lines count in its CPU time (not in the real time).
  if (state.thread_index() == 0) {
    g_queued.reset();
    ReportCpu(state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineQueuedWriter)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The file work behind log lines: opens and day-folder checks per line
// (both should be 0 per line once a file is in use).
void BM_LogFileWorkPerLine(benchmark::State& state) {
  const TSettings saved = FSettings;
  FSettings.log_level_to_file = llAll;
  FSettings.log_level_to_screen = llNone;
  const TLogIOCounters before = LogIOCounters();
  for (auto _ : state) WriteMainLog(kLogText, ltInfo);
  const TLogIOCounters after = LogIOCounters();
  FSettings = saved;
  const double lines = static_cast<double>(state.iterations());
  state.counters["opens_per_line"] = static_cast<double>(after.file_opens - before.file_opens) / lines;
  state.counters["folder_checks_per_line"] = static_cast<double>(after.folder_checks - before.folder_checks) / lines;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFileWorkPerLine);

void BM_MaskLogSecrets(benchmark::State& state) {
  std::string body = R"({"pin":"1234","kkm_ofd_id":5,"items":[)";
  for (int i = 0; i < 50; ++i) body += R"({"name":"Article","price":100.5,"quantity":2},)";
  body += R"({"name":"last"}]})";
  for (auto _ : state) benchmark::DoNotOptimize(MaskLogSecrets(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MaskLogSecrets);

}  // namespace

int main(int argc, char** argv) {
  // Log files of the benchmark go to a throw-away HOME.
  char home[] = "/tmp/brevanto-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
