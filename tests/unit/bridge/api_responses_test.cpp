// JSON text of the API response classes.
#include <gtest/gtest.h>

#include <string>

#include "bridge/api_responses.h"
#include "tests/support/cents.h"

namespace {

// The text a reg info gives with every member at its default: kkm, pos and org objects, strings
// empty and numbers zero. Tests patch one member into a copy of it rather than spelling out the
// whole object again.
const char* const kEmptyRegInfo =
    R"({"kkm":{"point_of_payment_number":"","terminal_number":"","fns_kkm_id":"","serial_number":"","kkm_id":""},)"
    R"("pos":{"title":"","address":""},)"
    R"("org":{"title":"","address":"","inn":"","taxation_type":0,"okved":"","tenantId":0}})";

// With nothing lent, reg_info and body come out as null and ads_info as an empty array, while
// vat_certificate, a plain member, is written with its defaults.
TEST(ApiResponses, ExtendedTicketResponseWithNothingLent) {
  TExtendedTicketResponse r;
  EXPECT_EQ(r.AsJSON(),
            R"({"fiscal_id":"","qr_code":"","command_type":0,"is_offline":false,"is_invalid_token":false,)"
            R"("kkm_local_name":"","operator_name":"","fr_shift_number":0,"shift_document_number":0,)"
            R"("shift_state":0,"reg_info":null,"vat_certificate":{"series":"","number":"","is_printable":false},)"
            R"("body":null,"ads_info":[]})");
}

TEST(ApiResponses, ExtendedResponseShowsLentRegInfoAndOwnAds) {
  proto::service::TRegInfo reg;
  reg.LoadFromString(std::string("\x1A\x05\x1A\x03" "123", 7));  // org with inn only
  TExtendedResponse r;
  r.command_type = 2;
  r.shift_state = ssOpened;
  r.fr_shift_number = -1;
  // reg_info only points at the test's own object, so reg has to live until AsJSON and
  // AsJSONObject have run.
  r.reg_info = &reg;
  r.body = ParseJSON(R"({"a":[1,2]})");
  proto::common::TTicketAd& ad = r.ads_info.emplace_back();
  ad.info().type(proto::common::TICKET_AD_OFD);
  ad.info().version(3);
  ad.text("Sale");
  // Unlike the ticket response, this text begins at command_type: there is no fiscal_id or
  // qr_code.
  const std::string text = r.AsJSON();
  std::string regText = kEmptyRegInfo;
  // 8 is the length of "inn":"" (quote, three letters, quote, colon, two quotes), so exactly that
  // key's empty value becomes "123".
  regText.replace(regText.find(R"("inn":"")"), 8, R"("inn":"123")");
  EXPECT_EQ(text,
            R"({"command_type":2,"is_offline":false,"is_invalid_token":false,"kkm_local_name":"","operator_name":"",)"
            R"("fr_shift_number":-1,"shift_document_number":0,"shift_state":1,"reg_info":)" +
                regText +
                R"(,"vat_certificate":{"series":"","number":"","is_printable":false},"body":{"a":[1,2]},)"
                R"("ads_info":[{"info":{"type":0,"version":3},"text":"Sale"}]})");

  // The same as a tree.
  const TJSONValue tree = r.AsJSONObject();
  // The tree holds the same values, reachable by key and by array index.
  EXPECT_EQ(tree["reg_info"]["org"]["inn"], "123");
  EXPECT_EQ(tree["ads_info"][0]["text"], "Sale");
}

TEST(ApiResponses, ExtendedReportResponseLeadsWithItsOwnMembers) {
  TExtendedReportResponse r;
  r.report_type = proto::report::REPORT_X;
  // Cents(0) is written as 0 and Cents(-5) as -0.05. report_type and total_payments come before
  // the inherited members, so comparing the prefix up to ,"command_type" is enough.
  r.total_payments = {Cents(1234), Cents(0), Cents(-5)};
  const std::string text = r.AsJSON();
  EXPECT_EQ(text.substr(0, text.find(R"(,"command_type")")),
            R"({"report_type":1,"total_payments":[12.34,0,-0.05])");
}

TEST(ApiResponses, ShortFormsOfJournaledRequests) {
  TSimpleTicketTransactionResponse t;
  t.operation = proto::common::OPERATION_SELL;
  t.payments = {proto::common::PAYMENT_CASH, proto::common::PAYMENT_CARD};
  t.sum = Cents(15050);
  t.fiscal_id = "123";
  // Enumerations are written as numbers and money without trailing zeros, so 15050 cents become
  // 150.5.
  EXPECT_EQ(t.AsJSON(), R"({"operation":2,"payments":[0,1],"sum":150.5,"fiscal_id":"123"})");

  TSimpleMoneyPlacementTransactionResponse m;
  m.operation = proto::report::MONEY_PLACEMENT_WITHDRAWAL;
  m.sum = Cents(10);
  EXPECT_EQ(m.AsJSON(), R"({"operation":1,"sum":0.1})");

  TSimpleReportTransactionResponse rep;
  rep.type = proto::report::REPORT_Z;
  rep.revenue = Cents(1000);
  // Three entries with operation i and i*250 cents, giving sums of 0, 2.5 and 5.
  for (int i = 0; i < 3; ++i) {
    TSimpleReportNonNullableSum& s = rep.non_nullable_sums.emplace_back();
    s.operation = static_cast<proto::common::TOperationTypeEnum>(i);
    s.sum = Cents(i * 250);
  }
  EXPECT_EQ(rep.AsJSON(),
            R"({"type":0,"revenue":10,"non_nullable_sums":[{"operation":0,"sum":0},)"
            R"({"operation":1,"sum":2.5},{"operation":2,"sum":5}]})");
}

TEST(ApiResponses, TransactionRowWithBody) {
  TTransactionResponse row;
  row.ID = 7;
  // The last argument is milliseconds, so 5 appears as .005 in the date text.
  row.date = EncodeDateTime(2021, 3, 5, 14, 22, 1, 5);
  row.command = 2;
  row.shift_state = ssOpened;
  row.is_offline = true;
  TSimpleMoneyPlacementTransactionResponse m;
  m.sum = Cents(500);
  // body holds another response's tree, so it is nested as an object, not as a string.
  row.body = m.AsJSONObject();
  EXPECT_EQ(row.AsJSON(),
            R"({"ID":7,"date":"2021-03-05T14:22:01.005","command":2,"fr_shift_number":0,)"
            R"("shift_document_number":0,"shift_state":1,"is_offline":true,"is_invalid_token":false,)"
            R"("body":{"operation":0,"sum":5}})");

  TTransactionResponse back;
  // Reading the text back and writing it again gives the same text, date included.
  back.AssignFromJSON(row.AsJSON());
  EXPECT_EQ(back.ID, 7);
  EXPECT_EQ(back.date, row.date);
  EXPECT_EQ(back.shift_state, ssOpened);
  EXPECT_EQ(back.body["sum"], 5);
  EXPECT_EQ(back.AsJSON(), row.AsJSON());
}

TEST(ApiResponses, ReadingBackFillsOnlyWhatIsThere) {
  TExtendedTicketResponse r;
  r.kkm_local_name = "kept";
  // Only keys present in the text are assigned: kkm_local_name keeps its value, and a partial
  // vat_certificate fills in just series.
  r.AssignFromJSON(R"({"fiscal_id":"F","shift_state":1,"ads_info":[{"info":{"type":2,"version":1},"text":"x"}],)"
                   R"("reg_info":{"org":{"inn":"9"}},"vat_certificate":{"series":"A"}})");
  EXPECT_EQ(r.fiscal_id, "F");
  EXPECT_EQ(r.kkm_local_name, "kept");
  EXPECT_EQ(r.shift_state, ssOpened);
  EXPECT_EQ(r.reg_info, nullptr);  // a lent object is never created here
  EXPECT_EQ(r.vat_certificate.series, "A");
  ASSERT_EQ(r.ads_info.size(), 1u);
  EXPECT_EQ(r.ads_info[0].text(), "x");
  // Type 2 in the text reads back as TICKET_AD_POS.
  EXPECT_EQ(r.ads_info[0].info().type(), proto::common::TICKET_AD_POS);

  // A value of the wrong type, or a top level that is not an object, raises EJSONConvertError.
  // Truncated text raises EJSONParseError.
  EXPECT_THROW(r.AssignFromJSON(R"({"fr_shift_number":"x"})"), EJSONConvertError);
  EXPECT_THROW(r.AssignFromJSON(R"([1])"), EJSONConvertError);
  EXPECT_THROW(r.AssignFromJSON(R"({"fiscal_id":)"), EJSONParseError);
}

TEST(ApiResponses, UnusedReportPartsHaveTheirJsonForm) {
  TSimpleReportSection section;
  section.section_code = "1";
  section.operations.push_back({proto::common::OPERATION_SELL_RETURN, 2, Cents(350)});
  EXPECT_EQ(section.AsJSON(), R"({"section_code":"1","operations":[{"operation":3,"count":2,"sum":3.5}]})");
  TSimpleReportTax tax;
  tax.percent = 12;
  // Only turnover is set; operation and sum stay 0 and are still written.
  tax.operations.emplace_back().turnover = Cents(10000);
  EXPECT_EQ(tax.AsJSON(), R"({"percent":12,"operations":[{"operation":0,"turnover":100,"sum":0}]})");
  // The indented layout is the JSON layer's own; the class only forwards.
  TSimpleReportTaxOperation op;
  EXPECT_EQ(op.AsJSON(true), ToJSONText(op, true));
  // Even a default object gives different indented and compact text.
  EXPECT_NE(op.AsJSON(true), op.AsJSON());
}

}  // namespace
