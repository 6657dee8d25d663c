// Encoding and decoding of a receipt request with ten items: our codec
// against Google's libprotobuf on an equivalent .proto. Both sides hold the
// same values and give the same bytes (checked before timing). At the end the
// speed ratio (libprotobuf time / our time) is printed for each direction;
// the target is at least 0.5. CPU time is compared, which other load on the
// machine disturbs less than wall time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_receipt.pb.h"
#include "protocol/proto_message.h"

namespace {

// Both builders make this many items, and main prints it beside the encoded size.
constexpr int kItems = 10;

// ---- Our side ---------------------------------------------------------------

void SetMoney(proto::common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// Fills a fixed date with the given second, then marks fields 1 and 2 as present. The libprotobuf
// twin gets presence from its mutable_ accessors instead.
void SetDateTime(proto::common::TDateTime& dt, uint32_t second) {
  dt.date().year(2024);
  dt.date().month(11);
  dt.date().day(28);
  dt.time().hour(17);
  dt.time().minute(45);
  dt.time().second(second);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
}

// Every tax has the same type, taxation type and percent; only its sum differs between callers.
void FillTax(proto::ticket::TTax& t, uint64_t bills, uint32_t coins) {
  t.tax_type(100);
  t.taxation_type(100);
  t.percent(12000);
  SetMoney(t.sum(), bills, coins);
  t.SetFieldHasValue(4, true);
  t.is_in_total_sum(true);
}

// Builds the request on our codec. Each SetFieldHasValue call comes right after the part it marks.
// A part added here should get a mark like its neighbours and the same value in MakeTheirs,
// because main compares the two encodings byte for byte before any timing.
proto::message::TRequest MakeOurs() {
  using namespace proto;
  message::TRequest r;
  r.command(message::COMMAND_TICKET);
  ticket::TTicketRequest& t = r.ticket();
  t.operation(common::OPERATION_SELL);
  SetDateTime(t.date_time(), 12);
  t.SetFieldHasValue(2, true);
  t.operator_().code(17);
  t.operator_().name("Senior cashier Aigerim");
  t.SetFieldHasValue(3, true);
  t.domain().type(common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  // The items differ only in code, name and barcode, which end in the index: item 3 has code
  // 4870000000003 and barcode 4870000000103.
  for (int i = 0; i < kItems; ++i) {
    ticket::TItem& item = t.itemsList.emplace_back();
    item.type(ticket::ITEM_TYPE_COMMODITY);
    ticket::TCommodity& c = item.commodity();
    c.code(4870000000000ull + static_cast<uint64_t>(i));
    c.name("Green tea, loose leaf, 250 g pack #" + std::to_string(i));
    c.section_code("1");
    c.quantity(1500);
    SetMoney(c.price(), 1250, 50);
    c.SetFieldHasValue(5, true);
    // The line sum 1875.75 is 1.5 times the price 1250.50. Ten such lines give the 18757.50 paid
    // below.
    SetMoney(c.sum(), 1875, 75);
    c.SetFieldHasValue(6, true);
    FillTax(c.taxesList.emplace_back(), 200, 97);
    c.SetFieldHasValue(7, true);
    c.barcode("4870000000" + std::to_string(100 + i));
    c.measure_unit_code("796");
    item.SetFieldHasValue(2, true);
  }
  t.SetFieldHasValue(5, true);
  ticket::TPayment& p = t.paymentsList.emplace_back();
  p.type(common::PAYMENT_CARD);
  // One card payment covers the whole total, which is ten times 1875.75.
  SetMoney(p.sum(), 18757, 50);
  p.SetFieldHasValue(2, true);
  t.SetFieldHasValue(6, true);
  // The receipt tax 2009.70 is ten times the item tax 200.97.
  FillTax(t.taxesList.emplace_back(), 2009, 70);
  t.SetFieldHasValue(7, true);
  SetMoney(t.amounts().total(), 18757, 50);
  SetMoney(t.amounts().taken(), 18757, 50);
  SetMoney(t.amounts().change(), 0, 0);
  // Marks fields 1 to 3 of amounts once all three sums are set, including the zero one.
  for (int n : {1, 2, 3}) t.amounts().SetFieldHasValue(n, true);
  t.SetFieldHasValue(8, true);
  t.offline_ticket_number(0);
  t.fr_shift_number(41);
  t.shift_document_number(118);
  r.SetFieldHasValue(2, true);

  // The request also carries a service part with an offline period and registration data, so the
  // encoding covers two top-level parts.
  service::TServiceRequest& s = r.service();
  SetDateTime(s.offline_period().begin_time(), 0);
  SetDateTime(s.offline_period().end_time(), 0);
  s.offline_period().SetFieldHasValue(1, true);
  s.offline_period().SetFieldHasValue(2, true);
  s.SetFieldHasValue(4, true);
  s.reg_info().kkm().fns_kkm_id("010101234567");
  s.reg_info().kkm().serial_number("SN-00042");
  s.reg_info().kkm().kkm_id("42");
  s.reg_info().org().title("Too Shop LLP");
  s.reg_info().org().inn("123456789012");
  s.reg_info().org().taxation_type(100);
  s.reg_info().SetFieldHasValue(1, true);
  s.reg_info().SetFieldHasValue(2, true);
  s.SetFieldHasValue(12, true);
  r.SetFieldHasValue(6, true);
  return r;
}

// ---- libprotobuf side -------------------------------------------------------

namespace pb = brevanto_bench;

// Sets the same values through the generated accessors. A mutable_ call creates the submessage and
// makes it present, so this side needs no marks.
void SetMoney(pb::TMoney* m, uint64_t bills, uint32_t coins) {
  m->set_bills(bills);
  m->set_coins(coins);
}

void SetDateTime(pb::TDateTime* dt, uint32_t second) {
  dt->mutable_date()->set_year(2024);
  dt->mutable_date()->set_month(11);
  dt->mutable_date()->set_day(28);
  dt->mutable_time()->set_hour(17);
  dt->mutable_time()->set_minute(45);
  dt->mutable_time()->set_second(second);
}

void FillTax(pb::TTax* t, uint64_t bills, uint32_t coins) {
  t->set_tax_type(100);
  t->set_taxation_type(100);
  t->set_percent(12000);
  SetMoney(t->mutable_sum(), bills, coins);
  t->set_is_in_total_sum(true);
}

// Enum fields take plain integers here. Each must equal the value of the constant MakeOurs uses
// (COMMAND_TICKET, OPERATION_SELL and so on), or the byte comparison in main fails.
pb::TRequest MakeTheirs() {
  pb::TRequest r;
  r.set_command(1);
  pb::TTicketRequest* t = r.mutable_ticket();
  t->set_operation(2);
  SetDateTime(t->mutable_date_time(), 12);
  t->mutable_operator_()->set_code(17);
  t->mutable_operator_()->set_name("Senior cashier Aigerim");
  t->mutable_domain()->set_type(0);
  for (int i = 0; i < kItems; ++i) {
    pb::TItem* item = t->add_items();
    item->set_type(1);
    pb::TCommodity* c = item->mutable_commodity();
    c->set_code(4870000000000ull + static_cast<uint64_t>(i));
    c->set_name("Green tea, loose leaf, 250 g pack #" + std::to_string(i));
    c->set_section_code("1");
    c->set_quantity(1500);
    SetMoney(c->mutable_price(), 1250, 50);
    SetMoney(c->mutable_sum(), 1875, 75);
    FillTax(c->add_taxes(), 200, 97);
    c->set_barcode("4870000000" + std::to_string(100 + i));
    c->set_measure_unit_code("796");
  }
  pb::TPayment* p = t->add_payments();
  p->set_type(1);
  SetMoney(p->mutable_sum(), 18757, 50);
  FillTax(t->add_taxes(), 2009, 70);
  SetMoney(t->mutable_amounts()->mutable_total(), 18757, 50);
  SetMoney(t->mutable_amounts()->mutable_taken(), 18757, 50);
  SetMoney(t->mutable_amounts()->mutable_change(), 0, 0);
  t->set_offline_ticket_number(0);
  t->set_fr_shift_number(41);
  t->set_shift_document_number(118);

  pb::TServiceRequest* s = r.mutable_service();
  SetDateTime(s->mutable_offline_period()->mutable_begin_time(), 0);
  SetDateTime(s->mutable_offline_period()->mutable_end_time(), 0);
  s->set_get_reg_info(true);
  pb::TKkmRegInfo* kkm = s->mutable_reg_info()->mutable_kkm();
  kkm->set_fns_kkm_id("010101234567");
  kkm->set_serial_number("SN-00042");
  kkm->set_kkm_id("42");
  pb::TOrgRegInfo* org = s->mutable_reg_info()->mutable_org();
  org->set_title("Too Shop LLP");
  org->set_inn("123456789012");
  org->set_taxation_type(100);
  return r;
}

// ---- Benchmarks -------------------------------------------------------------

void BM_Encode_Ours(benchmark::State& state) {
  // Built once outside the loop, so only serialization is timed.
  proto::message::TRequest r = MakeOurs();
  for (auto _ : state) {
    std::string bytes = r.SaveToString();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_Encode_Ours);

void BM_Encode_Libprotobuf(benchmark::State& state) {
  pb::TRequest r = MakeTheirs();
  for (auto _ : state) {
    std::string bytes = r.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_Encode_Libprotobuf);

void BM_Decode_Ours(benchmark::State& state) {
  // The input comes from our encoder. main has already checked it equals libprotobuf's output, so
  // both decoders read the same bytes.
  const std::string bytes = MakeOurs().SaveToString();
  for (auto _ : state) {
    // A fresh message each pass puts construction and destruction in the time, as on the
    // libprotobuf side.
    proto::message::TRequest r;
    r.LoadFromString(bytes);
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_Decode_Ours);

void BM_Decode_Libprotobuf(benchmark::State& state) {
  const std::string bytes = MakeTheirs().SerializeAsString();
  for (auto _ : state) {
    pb::TRequest r;
    // A failed parse stops the run with an error rather than timing a broken decode.
    if (!r.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_Decode_Libprotobuf);

// Keeps the time per iteration of each benchmark for the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps only per-iteration runs with at least one iteration, so aggregate rows never overwrite
    // a time. The stored value is CPU time per iteration.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) Times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  // Both encodings are built and compared before flags are read or anything is timed. Any
  // difference, in size or in a single byte, prints both sizes and exits with 1.
  const std::string ours = MakeOurs().SaveToString();
  const std::string theirs = MakeTheirs().SerializeAsString();
  if (ours != theirs) {
    std::fprintf(stderr, "the two encoders disagree (%zu and %zu bytes)\n", ours.size(), theirs.size());
    return 1;
  }
  std::printf("receipt request: %zu bytes, %d items\n", ours.size(), kItems);

  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Builds names such as BM_Encode_Ours and BM_Encode_Libprotobuf. It returns without printing
  // when a filter left either benchmark out.
  auto ratio = [&](const char* dir) {
    const std::string o = std::string("BM_") + dir + "_Ours";
    const std::string l = std::string("BM_") + dir + "_Libprotobuf";
    if (!reporter.Times.count(o) || !reporter.Times.count(l)) return;
    // Divides libprotobuf's time by ours, so a value above 1 means ours is faster. For example,
    // 800 ns against our 1200 ns gives 0.67, which meets the target; against our 2000 ns it gives
    // 0.40, and the line ends with BELOW TARGET.
    const double r = reporter.Times[l] / reporter.Times[o];
    std::printf("%s speed ratio ours/libprotobuf: %.2f (target >= 0.50)%s\n", dir, r, r >= 0.5 ? "" : "  BELOW TARGET");
  };
  ratio("Encode");
  ratio("Decode");
  benchmark::Shutdown();
  return 0;
}
