// The JSON writer and reader on a receipt-sized document, beside
// nlohmann's own dump and parse of the same document. After the runs it
// prints the ratio of our writer's time to dump's (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/uTypes.h"

namespace {

// A sale of 12 lines with taxes, auxiliary pairs, Cyrillic names, two
// payments and the totals: about what a busy checkout sends.
TSimpleTicketRequest MakeReceipt() {
  TSimpleTicketRequest r;
  r.kkm_ofd_id = 123456;
  r.pin = "7391";
  r.is_printable = true;
  r.image_width = 576;
  r.operation = proto::common::OPERATION_SELL;
  r.date_time = EncodeDateTime(2021, 3, 5, 14, 22, 1, 123);
  r.operator_ = TKKMOperator{3, "\xd0\x9a\xd0\xb0\xd1\x81\xd1\x81\xd0\xb8\xd1\x80 1", "1234", lrCashier};
  r.domain.type = proto::common::DOMAIN_TRADING;
  // Running sum of every line's sum. It later sets the payments, the receipt tax and the amounts,
  // so the two payments always add up to the total.
  double total = 0;
  for (int i = 0; i < 12; ++i) {
    TSimpleItem item;
    item.type = proto::ticket::ITEM_TYPE_COMMODITY;
    TSimpleCommodity& c = item.commodity;
    c.name = "\xd0\xa2\xd0\xbe\xd0\xb2\xd0\xb0\xd1\x80 \xe2\x84\x96" + std::to_string(i) + " (milk 3.2%, 1 l)";
    c.section_code = std::to_string(1 + i % 3);
    c.quantity = 1 + i % 4;
    c.price = 99.99 + i * 12.5;
    c.sum = c.quantity * c.price;
    total += c.sum;
    c.taxes.push_back(TSimpleTax{100, 12000, c.sum * 12 / 112, true});
    c.barcode = "46000000000" + std::to_string(10 + i);
    c.measure_unit_code = "796";
    c.auxiliary.push_back(TSimplePair{"batch", "2021-03-0" + std::to_string(1 + i % 9)});
    if (i % 4 == 0) {
      item.discount.name = "discount";
      item.discount.sum = 5.5;
    }
    r.items.push_back(item);
  }
  r.items_present = true;
  r.payments.push_back(TSimplePayment{proto::common::PAYMENT_CASH, 1000});
  // The card pays what the cash leaves. The total is above 1000, because twelve lines of at least
  // 99.99 each already pass 1199, so the card sum is positive.
  r.payments.push_back(TSimplePayment{proto::common::PAYMENT_CARD, total - 1000});
  r.taxes.push_back(TSimpleTax{100, 12000, total * 12 / 112, true});
  r.amounts.total = total;
  r.amounts.taken = total;
  r.customer_iin_or_bin = "123456789012";
  return r;
}

const TSimpleTicketRequest& Receipt() {
  // A function-local static is built on first use only, so no benchmark times the building of the
  // receipt.
  static const TSimpleTicketRequest r = MakeReceipt();
  return r;
}

const TJSONValue& ReceiptTree() {
  // Built once from the record. The tree writer and dump both serialize this same tree, so their
  // times compare like for like.
  static const TJSONValue t = ToJSONTree(Receipt());
  return t;
}

const std::string& ReceiptText() {
  // The compact text gives the byte count for every SetBytesProcessed here and is the input to
  // both readers.
  static const std::string s = ToJSONText(Receipt());
  return s;
}

void BM_WriterRecordCompact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ToJSONText(Receipt()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReceiptText().size()));
}
BENCHMARK(BM_WriterRecordCompact);

void BM_WriterRecordIndented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ToJSONText(Receipt(), true));
}
BENCHMARK(BM_WriterRecordIndented);

void BM_WriterTreeCompact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteJSON(ReceiptTree()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReceiptText().size()));
}
BENCHMARK(BM_WriterTreeCompact);

void BM_NlohmannDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReceiptTree().dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReceiptText().size()));
}
BENCHMARK(BM_NlohmannDump);

void BM_RecordToTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ToJSONTree(Receipt()));
}
BENCHMARK(BM_RecordToTree);

void BM_ReaderParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseJSON(ReceiptText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReceiptText().size()));
}
BENCHMARK(BM_ReaderParse);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = ReceiptText();
  for (auto _ : state) benchmark::DoNotOptimize(TJSONValue::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_ReaderRecord(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh record each pass, so every read starts from default values; its construction is part
    // of the time.
    TSimpleTicketRequest r;
    FromJSONText(ReceiptText(), r);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReceiptText().size()));
}
BENCHMARK(BM_ReaderRecord);

// Console output as usual, plus the CPU times kept for the ratios (CPU time,
// not wall time, so that a busy machine does not skew them).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only per-iteration runs are kept, so aggregate rows of repeated runs never replace a time.
      // With repetitions, the last repetition's time stays.
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run, for example one left out by a filter. main skips
  // every ratio whose time is 0.
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 when arguments remain that the library did not take.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Printing the size also builds the receipt and its text before any timing starts.
  std::printf("receipt document: %zu bytes compact\n", ReceiptText().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double dump = reporter.Time("BM_NlohmannDump");
  const double parse = reporter.Time("BM_NlohmannParse");
  if (dump > 0) {
    const double tree = reporter.Time("BM_WriterTreeCompact");
    const double record = reporter.Time("BM_WriterRecordCompact");
    // Ratio of CPU times per iteration: 1000 ns for our writer against 2000 ns for dump prints
    // 0.50.
    if (tree > 0) std::printf("writer/dump ratio (tree -> text): %.2f\n", tree / dump);
    if (record > 0) std::printf("writer/dump ratio (record -> text): %.2f\n", record / dump);
  }
  if (parse > 0) {
    const double ours = reporter.Time("BM_ReaderParse");
    const double record = reporter.Time("BM_ReaderRecord");
    if (ours > 0) std::printf("reader/parse ratio (text -> tree): %.2f\n", ours / parse);
    if (record > 0) std::printf("reader/parse ratio (text -> record): %.2f\n", record / parse);
  }
  benchmark::Shutdown();
  return 0;
}
