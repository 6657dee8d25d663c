// Costs of the operator link apart from the operator's own time: the header
// codec, building a request frame, and one whole exchange (connect, write,
// read, close) with the fake operator on loopback.
#include <benchmark/benchmark.h>

#include "engine/ofd_link.h"
#include "tests/support/fake_ofd_server.h"

namespace {

THeader SampleHeader() {
  THeader h{};
  h.AppCode = ofd::kAppCode;
  h.Version = ofd::kVersion;
  h.Size = 512;
  h.ID = 123456;
  h.token = 0xDEADBEEF;
  h.ReqNum = 4242;
  return h;
}

void BM_HeaderRoundTrip(benchmark::State& state) {
  THeader h = SampleHeader();
  for (auto _ : state) {
    const auto bytes = ofd::EncodeHeader(h);
    benchmark::DoNotOptimize(bytes);
    h = ofd::DecodeHeader(bytes.data());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HeaderRoundTrip);

void BM_BuildFrame(benchmark::State& state) {
  const ofd::TBytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    THeader h = SampleHeader();
    ofd::TBytes frame = ofd::BuildFrame(h, payload.data(), payload.size());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildFrame)->Arg(512)->Arg(64 * 1024);

// A typical receipt is well under a kilobyte each way.
void BM_ExchangeOnLoopback(benchmark::State& state) {
  fake_ofd::TFakeOFDServer server;
  server.SetDefault(fake_ofd::TBehaviour::Answer(
      ofd::TBytes(static_cast<std::size_t>(state.range(0)), 0x11)));
  const ofd::TLinkSettings settings = server.LinkSettings();
  THeader h = SampleHeader();
  const ofd::TBytes payload(static_cast<std::size_t>(state.range(0)), 0x22);
  const ofd::TBytes frame = ofd::BuildFrame(h, payload.data(), payload.size());
  for (auto _ : state) {
    ofd::TAnswerFrame answer = ofd::ExchangeFrame(settings, frame);
    benchmark::DoNotOptimize(answer.payload.data());
  }
}
BENCHMARK(BM_ExchangeOnLoopback)->Arg(600)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
