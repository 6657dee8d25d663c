// Time and memory of decoding a 16 MiB operator answer (the largest frame the
// link accepts) made of the smallest list elements the wire allows, with the
// link's decoding budget, beside a real Z report answer. Memory is the peak
// resident size grown during one decoding (the process's high-water mark is
// reset before it), plus the answer's own bytes; the target is under 100 MB.
// The same answers decoded without a budget, as our own journal bytes are,
// show what the budget saves (BM_Unbounded; it takes several seconds).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "protocol/proto_message.h"
#include "tests/support/wire_bytes.h"

namespace {

using proto::TDecodeBudget;
using proto::message::TResponse;

constexpr size_t kAnswerSize = size_t(16) << 20;

using wire_bytes::Field;
using wire_bytes::Repeat;
using wire_bytes::Varint;

std::string Raw(const char* bytes, size_t n) { return std::string(bytes, n); }

// Command 1, result 0, then the payload.
std::string Answer(const std::string& payload) { return Raw("\x08\x01\x12\x02\x08\x00", 6) + payload; }

// The hostile shapes, by name.
const std::map<std::string, std::string>& Answers() {
  static const std::map<std::string, std::string> answers = [] {
    std::map<std::string, std::string> a;
    a["auxiliary_pairs"] = Answer(Field(0x32, Repeat(Raw("\xF2\x01\x02\x0A\x00", 5), kAnswerSize)));
    a["report_sections"] = Answer(Field(0x22, Field(0x12, Repeat(Raw("\x1A\x02\x0A\x00", 4), kAnswerSize))));
    a["ticket_ads"] =
        Answer(Field(0x32, Repeat(Field(0x0A, Raw("\x0A\x04\x08\x00\x10\x00\x12\x00", 8)), kAnswerSize)));
    a["nomenclature_items"] = Answer(Field(
        0x2A, Repeat(Field(0x1A, Raw("\x08\x00\x1A\x00\x28\x00\x32\x0C\x32\x04\x08\x00\x10\x00\x3A\x04\x08\x00\x10\x00",
                                     20)),
                     kAnswerSize)));
    // A real close-shift answer: 40 sections, four operation types each.
    std::string sections;
    for (int i = 0; i < 40; ++i) {
      std::string section = Field(0x0A, std::to_string(i + 1));
      for (int op = 0; op < 4; ++op)
        section += Field(0x12, "\x08" + Varint(op) + "\x10" + Varint(100 + i) + Field(0x1A, "\x08" + Varint(150000 + i) + "\x10\x32"));
      sections += Field(0x1A, section);
    }
    const std::string date_time = Field(0x0A, Raw("\x08\xE8\x0F\x10\x0B\x18\x1C", 7)) + Field(0x12, Raw("\x08\x11\x10\x2D", 4));
    const std::string money = Raw("\x08\xA0\x8D\x06\x10\x00", 6);
    const std::string z = Field(0x0A, date_time) + Raw("\x10\x0C", 2) + sections + Field(0x6A, money) +
                          Field(0x72, Field(0x0A, money) + Raw("\x10\x00", 2));
    a["real_z_report"] = Answer(Field(0x22, Raw("\x08\x00", 2) + Field(0x12, z)));
    return a;
  }();
  return answers;
}

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return -1;
}

// Peak resident growth (MB) of one call. Memory that earlier calls freed is
// given back first, or the call would reuse it unseen.
template <class F>
double PeakGrowthMB(F&& f) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from now
  const long before = StatusKb("VmRSS:");
  f();
  return static_cast<double>(StatusKb("VmHWM:") - before) / 1000.0;
}

// By benchmark name: the largest peak with the answer's bytes, and whether
// the answer was refused.
std::map<std::string, double> g_peak;
std::map<std::string, bool> g_refused;

void Decode(benchmark::State& state, const std::string& shape, bool budget) {
  const std::string& bytes = Answers().at(shape);
  double peak = 0;
  bool refused = false;
  for (auto _ : state) {
    peak = std::max(peak, PeakGrowthMB([&] {
                      TResponse r;
                      try {
                        if (budget)
                          r.LoadFromString(bytes, TDecodeBudget::ForInput(bytes.size()));
                        else
                          r.LoadFromString(bytes);
                      } catch (const std::exception&) {
                        refused = true;
                      }
                    }));
  }
  state.counters["peak_MB"] = peak;
  state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["refused"] = refused ? 1 : 0;
  const std::string name = std::string(budget ? "BM_LinkBudget/" : "BM_Unbounded/") + shape;
  g_peak[name] = peak + static_cast<double>(bytes.size()) / 1e6;
  g_refused[name] = refused;
}

void BM_LinkBudget(benchmark::State& state, const char* shape) { Decode(state, shape, true); }
void BM_Unbounded(benchmark::State& state, const char* shape) { Decode(state, shape, false); }

BENCHMARK_CAPTURE(BM_LinkBudget, auxiliary_pairs, "auxiliary_pairs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBudget, report_sections, "report_sections")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBudget, ticket_ads, "ticket_ads")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBudget, nomenclature_items, "nomenclature_items")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBudget, real_z_report, "real_z_report")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Unbounded, auxiliary_pairs, "auxiliary_pairs")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [name, mb] : g_peak) {
    if (name.rfind("BM_LinkBudget", 0) != 0) continue;
    std::printf("%s: %s, peak %.1f MB with the answer's bytes (target < 100 MB)%s\n", name.c_str(),
                g_refused[name] ? "refused" : "decoded", mb, mb < 100 ? "" : "  ABOVE TARGET");
  }
  benchmark::Shutdown();
  return 0;
}
