/*
 * Unit tests for TKKMObject as a value: its defaults, the JSON it stores and reads back, binding
 * list upkeep, the idle clock, saving itself to the database when freed, and its own log file.
 * Plain TEST cases build a bare object, while TEST_F cases use the KKMTestHome fixture, whose db_,
 * CountRows and StoredRow reach the TKKMObject table. The JSON tests rely on AsJSON writing
 * members in one fixed order, which Keys reads back, and on AssignFromJSON honouring a visibility
 * filter when one is passed. The database tests show that the row is written from the destructor
 * and chosen by ID.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/engine/kkm_test_home.h"
#include "tests/support/cents.h"

namespace {

// Collects member names in the order the parsed tree iterates them, so a test can compare the
// order AsJSON writes against a list.
std::vector<std::string> Keys(const TJSONValue& tree) {
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  return keys;
}

class KKMObjectTest : public KKMTestHome {};

// Shift and document numbers start at 1 while the last-shift and last-document numbers start at 0;
// the trailing comma in the req_num search shows req_num is written as 0 and is not the last
// member.
TEST(KKMObject, NewObjectHasItsDefaults) {
  TKKMObject kkm;
  EXPECT_EQ(kkm.get_fr_shift_number(), 1);
  EXPECT_EQ(kkm.get_shift_document_number(), 1);
  EXPECT_EQ(kkm.get_shift_state(), ssClosed);
  EXPECT_EQ(kkm.local_state, lsOK);
  EXPECT_TRUE(kkm.IsReady());
  EXPECT_FALSE(kkm.IsStarted());
  EXPECT_EQ(kkm.get_cash_sum(), Cents(0));
  EXPECT_EQ(kkm.GetLastShiftNumber(), 0u);
  EXPECT_EQ(kkm.GetLastDocumentNumber(), 0u);
  EXPECT_EQ(kkm.ID, 0);
  EXPECT_EQ(kkm.reg_info, nullptr);
  EXPECT_TRUE(kkm.custom_data.is_null());
  EXPECT_EQ(kkm.DBConnection(), nullptr);
  EXPECT_FALSE(kkm.isBusy());
  EXPECT_EQ(kkm.GetOperationQueueLength(), 0);
  EXPECT_NE(kkm.AsJSON().find("\"req_num\":0,"), std::string::npos);
}

TEST(KKMObject, StoredJSONHasTheFixedMemberOrder) {
  TKKMObject kkm;
  kkm.ofd_id = 12;
  // Expected top-level order of AsJSON; ID is last here, while the database row checked further
  // down ends at bindings instead.
  const std::vector<std::string> expected = {
      "reg_info", "req_num", "shift_document_number", "fr_shift_number", "is_offline", "is_blocked",
      "blocked_info", "is_invalid_token", "offline_start_date", "offline_end_date", "offline_ticket_number",
      "shift_state", "shift_open_date", "shift_close_date", "cash_sum", "revenue", "non_nullable_sums",
      "start_shift_non_nullable_sums", "ads_info", "owner_id", "local_state", "ofd_id", "ofd_token",
      "local_name", "ofd_host", "ofd_port", "use_software_vpn", "printer", "auto_withdraw_money",
      "vat_certificate", "custom_data", "bindings", "ID"};
  const std::string json = kkm.AsJSON();
  EXPECT_EQ(Keys(ParseJSON(json)), expected);
  // Finding ofd_id directly followed by ofd_token checks both the assigned value and that the two
  // members sit side by side.
  EXPECT_NE(json.find("\"ofd_id\":12,\"ofd_token\":0,"), std::string::npos);
  EXPECT_NE(json.find("\"is_offline\":false"), std::string::npos);
  EXPECT_NE(json.find("\"is_invalid_token\":false"), std::string::npos);
  EXPECT_NE(json.find("\"reg_info\":null"), std::string::npos);
  EXPECT_NE(json.find("\"non_nullable_sums\":[0,0,0,0]"), std::string::npos);
  // Names of private state must not leak into the stored JSON.
  for (const char* private_field : {"FDConnection", "FOperationQueue", "FLogFileName", "FIsReady", "FIdleTimeStart"}) {
    EXPECT_EQ(json.find(private_field), std::string::npos) << private_field;
  }
}

TEST(KKMObject, OnlyPublicMembersAreSetWithPublicVisibility) {
  TKKMObject kkm;
  // With kPublicVisibilities, req_num, cash_sum and reg_info in the input are ignored while
  // local_name and ofd_id are taken, so cash stays 0 and reg_info stays null.
  kkm.AssignFromJSON(R"({"req_num":7,"cash_sum":5,"reg_info":{},"local_name":"Desk 1","ofd_id":9})",
                     kPublicVisibilities);
  EXPECT_EQ(kkm.get_cash_sum(), Cents(0));
  EXPECT_EQ(kkm.reg_info, nullptr);
  EXPECT_EQ(kkm.local_name, "Desk 1");
  EXPECT_EQ(kkm.ofd_id, 9u);
  // The same filter on output leaves out req_num and reg_info yet still writes ofd_token.
  const TJSONValue shown = ParseJSON(kkm.AsJSON(false, false, kPublicVisibilities));
  EXPECT_FALSE(shown.contains("req_num"));
  EXPECT_FALSE(shown.contains("reg_info"));
  EXPECT_TRUE(shown.contains("ofd_token"));
}

TEST(KKMObject, ReloadFromStoredJSONKeepsEveryMemberAndMarksRegInfoPresent) {
  TKKMObject kkm;
  // cash_sum 12.5 is read as Cents(1250) and shift_state 1 as ssOpened; loading reg_info also
  // flags its field 1 and the kkm part's field 3 as present.
  kkm.AssignFromJSON(
      R"({"reg_info":{"kkm":{"fns_kkm_id":"F1","serial_number":"S"},"org":{"inn":"123"}},"req_num":65535,)"
      R"("cash_sum":12.5,"is_offline":true,"shift_state":1,"ads_info":[{"info":{"type":1,"version":2},"text":"hi"}],)"
      R"("ofd_id":44,"ofd_token":99,"custom_data":{"a":[1,2]},"bindings":[5,3]})");
  ASSERT_NE(kkm.reg_info, nullptr);
  EXPECT_TRUE(kkm.reg_info->GetFieldHasValue(1));
  EXPECT_TRUE(kkm.reg_info->kkm().GetFieldHasValue(3));
  EXPECT_EQ(kkm.reg_info->kkm().fns_kkm_id(), "F1");
  EXPECT_TRUE(kkm.get_is_offline());
  EXPECT_EQ(kkm.get_shift_state(), ssOpened);
  EXPECT_EQ(kkm.get_cash_sum(), Cents(1250));
  TKKMObject copy;
  // Writing, reading into a new object and writing again must give identical text, custom_data
  // included.
  copy.AssignFromJSON(kkm.AsJSON());
  EXPECT_EQ(copy.AsJSON(), kkm.AsJSON());
  EXPECT_NE(copy.AsJSON().find("\"custom_data\":{\"a\":[1,2]}"), std::string::npos);
}

TEST(KKMObject, SortBindings) {
  struct Case {
    std::vector<int64_t> bindings, add, exclude, expected;
    bool changed;
  };
  // Each case is bindings, add, exclude, expected list and whether SortBindings reports a change.
  // A duplicate-free list with nothing added or removed keeps its own order ({3,1,2}); any add,
  // removal or dropped repeat yields a sorted list without repeats, and adding then excluding 2
  // from {1} still counts as a change.
  const Case cases[] = {
      {{}, {}, {1}, {}, false},
      {{3, 1, 2}, {}, {}, {3, 1, 2}, false},
      {{3, 1, 3}, {}, {}, {1, 3}, true},
      {{1}, {5}, {}, {1, 5}, true},
      {{1}, {2}, {2}, {1}, true},
      {{4, 2, 4, 9}, {}, {4}, {2, 9}, true},
      {{2, 1}, {1}, {}, {1, 2}, true},  // a repeat removed: sorted
  };
  for (const Case& c : cases) {
    TKKMObject kkm;
    kkm.bindings = c.bindings;
    EXPECT_EQ(kkm.SortBindings(c.add, c.exclude), c.changed);
    EXPECT_EQ(kkm.bindings, c.expected);
  }
}

TEST(KKMObject, IdleMarkFollowsTheClock) {
  TDateTime now = EncodeDateTime(2026, 3, 1, 10, 0, 0);
  TKKMObject kkm;
  // SetClock replaces the time source, so moving `now` drives isIdle without sleeping.
  kkm.SetClock([&] { return now; });
  // Right after a zero reset, isIdle(0) holds but isIdle(1) does not.
  kkm.ResetIdleTime(0);
  EXPECT_TRUE(kkm.isIdle(0));
  EXPECT_FALSE(kkm.isIdle(1));
  kkm.ResetIdleTime(60000);
  // After ResetIdleTime(60000) the mark flips at exactly 60,000,000 ms on the clock: 59,999,999 ms
  // is still short, and one more millisecond makes it idle.
  now = MSecsToDateTime(DateTimeToMSecs(now) + 59999999);
  EXPECT_FALSE(kkm.isIdle(0));
  now = MSecsToDateTime(DateTimeToMSecs(now) + 1);
  EXPECT_TRUE(kkm.isIdle(0));
}

TEST_F(KKMObjectTest, FreeingWithAConnectionInsertsThenUpdates) {
  int32_t id = 0;
  {
    auto kkm = std::make_unique<TKKMObject>();
    kkm->ofd_id = 12;
    kkm->SetDBConnectionName(kBrevantoDBConnection);
    // Freeing an object with ID 0 and a connection name inserts a new row.
    kkm.reset();  // inserts
  }
  ASSERT_EQ(CountRows("TKKMObject"), 1);
  {
    TDBQuery query(db_.get());
    DBQueryOpen(query, "SELECT `ID`, `Object` FROM `TKKMObject`");
    id = static_cast<int32_t>(query.FieldByName("ID").AsInteger());
    const std::string row = query.FieldByName("Object").AsString();
    EXPECT_NE(row.find("\"ofd_id\":12,"), std::string::npos);
    // The stored row carries no ID member; its text ends with the 14 characters "bindings":[]}.
    EXPECT_EQ(ParseJSON(row).contains("ID"), false);
    EXPECT_EQ(row.substr(row.size() - 14), "\"bindings\":[]}");  // no ID after bindings
  }
  {
    TKKMObject kkm;
    kkm.AssignFromJSON(StoredRow(id));
    // With ID set to the existing row, freeing this object updates that row instead of inserting,
    // so the count stays 1.
    kkm.ID = id;
    kkm.local_name = "renamed";
    kkm.SetDBConnectionName(kBrevantoDBConnection);
  }
  EXPECT_EQ(CountRows("TKKMObject"), 1);
  EXPECT_NE(StoredRow(id).find("\"local_name\":\"renamed\""), std::string::npos);
  {
    TKKMObject kkm;
    kkm.ID = id;
    kkm.local_name = "not saved";
    kkm.SetDBConnectionName(kBrevantoDBConnection);
    // Clearing the connection name before freeing means nothing is written, so the stored name
    // stays "renamed".
    kkm.SetDBConnectionName("");  // released: freeing it writes nothing
  }
  EXPECT_NE(StoredRow(id).find("\"local_name\":\"renamed\""), std::string::npos);
}

TEST_F(KKMObjectTest, SaveFailureNeverEscapesTheDestructor) {
  // With the connection definitions cleared, the save tried in the destructor fails; the test only
  // requires that nothing is thrown out of it.
  DBClearConnectionDefs();  // the connection cannot open any more
  EXPECT_NO_THROW({
    TKKMObject kkm;
    kkm.SetDBConnectionName(kBrevantoDBConnection);
  });
}

TEST_F(KKMObjectTest, RegisterLogLinesGoToItsOwnFile) {
  TKKMObject kkm;
  kkm.ofd_id = 7;
  // SetLocalState writes a log line even when the state does not change; lsOK is logged as 0 and
  // lsValuesConflict as 1.
  kkm.SetLocalState(lsOK);  // logged even when unchanged
  kkm.SetLocalState(lsValuesConflict);
  EXPECT_EQ(kkm.local_state, lsValuesConflict);
  // The log file name is built from ofd_id, here kkm_7.
  EXPECT_EQ(kkm.GetKKMLogFileName(), GetLogFileName("kkm_7"));
  const std::string log = ReadFile(kkm.GetKKMLogFileName());
  EXPECT_NE(log.find("KKM lock state changed: 0"), std::string::npos);
  EXPECT_NE(log.find("KKM lock state changed: 1"), std::string::npos);
}

}  // namespace
