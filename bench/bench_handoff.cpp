// Round trip of RunSynchronized from worker threads to a main thread that
// serves the queue the way the main loop does (waits of at most 1 ms that
// wake at once). A hand-off must cost microseconds, not the 1 ms poll.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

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
      while (!stop_.load()) WaitAndProcessSynchronized(std::chrono::milliseconds(1));
      ProcessSynchronizedCalls();
    });
    SetMainThreadId(thread_.get_id());
    started_.store(true);
  }
  ~MainLoop() {
    stop_.store(true);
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

void BM_LogLineToFile(benchmark::State& state) {
  const TSettings saved = FSettings;
  FSettings.log_level_to_file = llAll;
  FSettings.log_level_to_screen = llNone;
  const std::string file = GetLogFileName("bench");
  for (auto _ : state) {
    WriteLog(file, R"(Request body: {"pin":"1234","kkm_ofd_id":5,"items":[1,2,3]})", ltInfo);
  }
  FSettings = saved;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)->Setup(StartLoop)->Teardown(StopLoop)->UseRealTime();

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
