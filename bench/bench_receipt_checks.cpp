// The receipt's checks in the register: the validation and completion of a
// receipt's amounts, payments and the counters it will move, without the
// journal or the operator link (which the other benchmarks cover).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/kkm_exchange.h"
#include "foundation/json.h"

// The register's private stages are open to this class (as to the tests).
class TKKMObjectTestAccess {
 public:
  static void CheckTicket(TKKMObject& kkm, proto::message::TRequest& request, proto::message::TResponse& response) {
    TKKMObject::TExchange x{request, response, emptyKKMOperator, -1};
    kkm.CheckTicket(x);
    benchmark::DoNotOptimize(x.pending_cash_sum);
  }
};

namespace {

std::string Money(int cents) {
  return R"({"bills":)" + std::to_string(cents / 100) + R"(,"coins":)" + std::to_string(cents % 100) + "}";
}

// Twelve lines with item modifiers, cash and card, a receipt-level discount.
proto::message::TRequest SampleReceipt() {
  std::string items;
  for (int i = 0; i < 10; ++i) {
    const std::string sum = Money(110 + 37 * i);
    items += std::string(i ? "," : "") + R"({"type":1,"commodity":{"name":"Tea","section_code":"1","quantity":1000,)"
             R"("price":)" + sum + R"(,"sum":)" + sum + "}}";
  }
  items += R"(,{"type":3,"markup":{"sum":)" + Money(10) + "}}";
  items += R"(,{"type":1,"commodity":{"name":"Tea","section_code":"2","quantity":1000,"price":)" + Money(20) +
           R"(,"sum":)" + Money(20) + "}}";
  items += R"(,{"type":5,"discount":{"sum":)" + Money(10) + "}}";
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_TICKET);
  FromJSONText(R"({"operation":2,"date_time":{"date":{"year":2000,"month":1,"day":1},)"
               R"("time":{"hour":0,"minute":0,"second":0}},"operator":{"code":1,"name":"Cashier"},)"
               R"("domain":{"type":1},"itemsList":[)" + items +
                   R"(],"paymentsList":[{"type":0,"sum":)" + Money(3000) + R"(},{"type":1,"sum":)" + Money(1010) +
                   R"(}],"amounts":{"total":{"bills":0,"coins":0},"taken":)" + Money(5000) +
                   R"(,"discount":{"name":"","sum":)" + Money(30) + "}}}",
               request.ticket());
  request.ticket().SetFieldHasValue(5, true);
  request.ticket().SetFieldHasValue(6, true);
  request.ticket().SetFieldHasValue(8, true);
  request.SetFieldHasValue(2, true);
  return request;
}

void BM_ReceiptChecks(benchmark::State& state) {
  TKKMObject kkm;
  const proto::message::TRequest sample = SampleReceipt();
  proto::message::TResponse response;
  for (auto _ : state) {
    proto::message::TRequest request;
    request.Assign(sample);
    TKKMObjectTestAccess::CheckTicket(kkm, request, response);
  }
}
BENCHMARK(BM_ReceiptChecks);

}  // namespace

BENCHMARK_MAIN();
