// Authentication messages: the login request and the answer with roles.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "protocol/proto_auth.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto::auth;
using namespace prototest;

namespace {

TEST(ProtoAuth, RequestNeedsLoginAndPassword) {
  TAuthRequest r;
  r.login("op");
  EXPECT_EQ(SaveError(r), SavingText("TAuthRequest"));
  r.password("");
  EXPECT_EQ(HexOf(r), "0A 02 6F 70 12 00");
  EXPECT_EQ(LoadError<TAuthRequest>("0A 02 6F 70"), LoadingText("TAuthRequest"));
}

TEST(ProtoAuth, InvalidLoginAnswer) {
  TAuthResponse r;
  r.LoadFromString(Bytes("08 01"));
  EXPECT_EQ(r.result(), RESULT_TYPE_INVALID_LOGIN_PASSWORD);
  EXPECT_TRUE(r.GetFieldHasValue(1));
  EXPECT_TRUE(r.rolesList().empty());
  EXPECT_FALSE(r.GetFieldHasValue(4));
  EXPECT_EQ(LoadError<TAuthResponse>("10 05"), LoadingText("TAuthResponse"));
}

// Roles arrive one occurrence each, or packed; either way they are read as
// their values in wire order. The writer never packs.
TEST(ProtoAuth, RolesInWireOrder) {
  struct Case {
    const char* input;
    std::vector<uint8_t> roles;
  } cases[] = {
      {"08 00 20 03 20 01 20 02", {3, 1, 2}},
      {"08 00 22 03 03 01 02", {3, 1, 2}},
      {"08 00 20 03 22 03 01 AC 02", {3, 1, 44}},
      {"08 00 22 00", {}},
  };
  for (const Case& c : cases) {
    TAuthResponse r;
    r.LoadFromString(Bytes(c.input));
    EXPECT_EQ(r.rolesList(), c.roles) << c.input;
    EXPECT_TRUE(r.GetFieldHasValue(4)) << c.input;
  }
  TAuthResponse r;
  r.LoadFromString(Bytes("08 00 10 07 1A 01 4E 22 03 03 01 02"));
  EXPECT_EQ(r.operator_code(), 7u);
  EXPECT_EQ(r.operator_name(), "N");
  EXPECT_EQ(HexOf(r), "08 00 10 07 1A 01 4E 20 03 20 01 20 02");

  // A packed occurrence cut short fails rather than reading past its end.
  EXPECT_EQ(LoadError<TAuthResponse>("08 00 22 02 03 80"), "Protocol buffer exception: eof encounterd");
  // A role in a wire type that is neither is skipped.
  TAuthResponse skipped;
  skipped.LoadFromString(Bytes("08 00 25 01 02 03 04"));
  EXPECT_TRUE(skipped.rolesList().empty());
}

TEST(ProtoAuth, RolesWrittenOnlyWhenMarked) {
  TAuthResponse r;
  r.result(RESULT_TYPE_OK);
  r.rolesList().push_back(5);
  r.rolesList().push_back(0);
  EXPECT_EQ(HexOf(r), "08 00");
  r.SetFieldHasValue(4, true);
  EXPECT_EQ(HexOf(r), "08 00 20 05 20 00");

  // Decoding again appends.
  TAuthResponse twice;
  twice.LoadFromString(Bytes("08 00 20 01"));
  twice.LoadFromString(Bytes("08 00 20 02"));
  EXPECT_EQ(twice.rolesList(), (std::vector<uint8_t>{1, 2}));
}

TEST(ProtoAuth, JsonForm) {
  TAuthResponse r;
  r.LoadFromString(Bytes("08 01 10 07 20 03 20 01"));
  EXPECT_EQ(ToJSONText(r), R"({"result":1,"operator_code":7,"operator_name":"","rolesList":[3,1]})");
}

}  // namespace
