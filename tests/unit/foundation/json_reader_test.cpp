/*
 * Checks how JSON text and trees are read into structs whose members are listed in a
 * BREVANTO_JSON_FIELDS block, where each entry names the JSON key of one member. Reading matches
 * keys without regard to case and leaves members whose key is absent. It checks that numbers fit
 * the member's type and raises EJSONConvertError with the path to the member that failed. Dates
 * are read under a fixed zone set by TZGuard, parse errors carry line and column, and nesting is
 * capped at kMaxJSONDepth. A read context with query_texts set lets strings fill number and
 * boolean members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/json.h"
#include "tests/unit/foundation/tz_guard.h"

namespace {

// The uint8_t base makes every value from 0 to 255 readable into kind, not only the three named
// ones.
enum TKind : uint8_t { kA, kB, kC };

struct TPart {
  std::string key;
  std::string value;
  // The same list serves both reading and writing.
  BREVANTO_JSON_FIELDS {
    v("key", s.key);
    v("value", s.value);
  }
};

struct TBody {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  TKind kind = kA;
  double sum = 0;
  char letter = 0;
  TDateTime date_time;
  std::vector<TPart> parts;
  // Set by Tracked when the "parts" key is present, so an empty array can be told from an absent
  // one.
  bool parts_present = false;
  std::array<double, 4> sums{};
  // Read from an object, which allocates it; null resets it.
  std::unique_ptr<TPart> extra;
  // Holds any JSON subtree as it is.
  TJSONValue custom;
  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("is_printable", s.is_printable);
    v("kind", s.kind);
    v("sum", s.sum);
    v("letter", s.letter);
    v("date_time", s.date_time);
    v.Tracked("parts", s.parts, s.parts_present);
    v("sums", s.sums);
    v("extra", s.extra);
    v("custom", s.custom);
  }
};

// Upper- and mixed-case keys fill their members, the unknown array is skipped and kind 2 gives kC,
// while pin and sum keep the values set before reading.
TEST(JSONReader, KeysIgnoreCaseAbsentKeysKeepValuesUnknownKeysIgnored) {
  TBody b;
  b.pin = "keep";
  b.sum = 2.5;
  FromJSONText(R"({"KKM_OFD_ID":5,"Is_Printable":true,"unknown":[1,2],"KIND":2})", b);
  EXPECT_EQ(b.kkm_ofd_id, 5u);
  EXPECT_TRUE(b.is_printable);
  EXPECT_EQ(b.kind, kC);
  EXPECT_EQ(b.pin, "keep");
  EXPECT_EQ(b.sum, 2.5);
  EXPECT_FALSE(b.parts_present);
}

TEST(JSONReader, FirstOfTwoKeysDifferingInCaseWins) {
  TBody b;
  FromJSONText(R"({"pin":"a","PIN":"b"})", b);
  // When two keys differ only in case, the first one read sets the member.
  EXPECT_EQ(b.pin, "a");
}

TEST(JSONReader, TrackedMemberTellsAbsentFromEmpty) {
  TBody absent;
  FromJSONText(R"({"kkm_ofd_id":5})", absent);
  EXPECT_FALSE(absent.parts_present);
  TBody empty;
  FromJSONText(R"({"parts":[]})", empty);
  // An empty array still sets the flag; only a missing key leaves it false.
  EXPECT_TRUE(empty.parts_present);
  EXPECT_TRUE(empty.parts.empty());
  TBody filled;
  FromJSONText(R"({"Parts":[{"key":"k","value":"2021-03-05"}]})", filled);
  EXPECT_TRUE(filled.parts_present);
  ASSERT_EQ(filled.parts.size(), 1u);
  // A string member keeps its text verbatim, date-like or not.
  EXPECT_EQ(filled.parts[0].value, "2021-03-05");
}

TEST(JSONReader, StringMembersKeepTimeLikeTextThroughARoundTrip) {
  TPart p{"pin", "10:00:00"};
  // Written, parsed and written again, the text keeps the time-like value as a string.
  const std::string stored = WriteJSON(ParseJSON(ToJSONText(p)));
  EXPECT_EQ(stored, R"({"key":"pin","value":"10:00:00"})");
  TPart back;
  FromJSONText(stored, back);
  EXPECT_EQ(back.value, "10:00:00");
}

TEST(JSONReader, ScalarKinds) {
  TBody b;
  FromJSONText(R"({"sum":3,"letter":"xyz","pin":"\u0416\u0000z"})", b);
  EXPECT_EQ(b.sum, 3.0);
  // A char member takes the first character of the string, so "xyz" gives 'x'.
  EXPECT_EQ(b.letter, 'x');
  EXPECT_EQ(b.pin, std::string("\xd0\x96\0z", 4));
  FromJSONText(R"({"letter":""})", b);
  // An empty string gives the NUL character.
  EXPECT_EQ(b.letter, '\0');
}

TEST(JSONReader, NullLeavesScalarsAndEmptiesPointers) {
  TBody b;
  b.kkm_ofd_id = 9;
  b.pin = "p";
  b.extra = std::make_unique<TPart>();
  b.custom = ParseJSON(R"({"a":1})");
  // null leaves a number or string member as it was, but resets the pointer and turns the subtree
  // into null.
  FromJSONText(R"({"kkm_ofd_id":null,"pin":null,"extra":null,"custom":null})", b);
  EXPECT_EQ(b.kkm_ofd_id, 9u);
  EXPECT_EQ(b.pin, "p");
  EXPECT_FALSE(b.extra);
  EXPECT_TRUE(b.custom.is_null());
}

TEST(JSONReader, ObjectsArraysAndSubtrees) {
  TBody b;
  b.parts.push_back({"old", "old"});
  // Missing keys inside an element are not an error, and "VALUE" matches without regard to case.
  FromJSONText(R"({"parts":[{"key":"a"},{"VALUE":"b"}],"extra":{"key":"e"},"custom":{"z":[1,{"y":2.5}]}})", b);
  ASSERT_EQ(b.parts.size(), 2u);  // replaced, not appended
  EXPECT_EQ(b.parts[0].key, "a");
  EXPECT_EQ(b.parts[1].value, "b");
  ASSERT_TRUE(b.extra);
  EXPECT_EQ(b.extra->key, "e");
  EXPECT_EQ(WriteJSON(b.custom), R"({"z":[1,{"y":2.5}]})");
}

TEST(JSONReader, FixedArraysIgnoreExtraElements) {
  TBody b;
  b.sums = {9, 9, 9, 9};
  FromJSONText(R"({"sums":[1,2,3,4,5,6]})", b);
  // Elements beyond the array's size are dropped.
  EXPECT_EQ(b.sums, (std::array<double, 4>{1, 2, 3, 4}));
  FromJSONText(R"({"sums":[7]})", b);
  // A shorter array overwrites only its own positions, leaving 2, 3 and 4 in place.
  EXPECT_EQ(b.sums, (std::array<double, 4>{7, 2, 3, 4}));
}

// One member of each integer width, an enum and a float, for the range checks below.
struct TWidths {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  TKind kind = kA;
  float f = 0;
  BREVANTO_JSON_FIELDS {
    v("i8", s.i8);
    v("u8", s.u8);
    v("i16", s.i16);
    v("u16", s.u16);
    v("i32", s.i32);
    v("u32", s.u32);
    v("i64", s.i64);
    v("u64", s.u64);
    v("kind", s.kind);
    v("f", s.f);
  }
};

TEST(JSONReader, IntegersInRangeAreRead) {
  // Each type's bounds pass, and so do doubles with no fraction, such as 3.0 and -2e3, in integer
  // members; 1e38 is still below the float maximum.
  const char* accepted[] = {
      R"({"i8":-128})",  R"({"i8":127})",  R"({"u8":255})",   R"({"i16":-32768})",
      R"({"u16":65535})", R"({"i32":-2147483648})", R"({"u32":4294967295})",
      R"({"i64":-9223372036854775808})", R"({"i64":9223372036854775807})",
      R"({"u64":18446744073709551615})", R"({"u32":3.0})", R"({"i32":-2e3})",
      R"({"kind":255})", R"({"f":1e38})", R"({"u8":0})",
  };
  for (const char* text : accepted) {
    TWidths w;
    EXPECT_NO_THROW(FromJSONText(text, w)) << text;
  }
  TWidths w;
  FromJSONText(R"({"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"i32":-2e3})", w);
  EXPECT_EQ(w.u32, 4294967295u);
  EXPECT_EQ(w.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.i32, -2000);
}

TEST(JSONReader, NumbersThatDoNotFitFailNamingTheMember) {
  struct Case {
    const char* text;
    const char* member;
    bool out_of_range;  // otherwise a wrong kind
  };
  // out_of_range is true for a number that does not fit and false for a value of another JSON
  // type.
  const Case rejected[] = {
      {R"({"u32":4294967301})", "u32", true},  // must never wrap to 5
      {R"({"u32":-1})", "u32", true},
      {R"({"i8":128})", "i8", true},
      {R"({"i8":-129})", "i8", true},
      {R"({"u8":256})", "u8", true},
      {R"({"i16":32768})", "i16", true},
      {R"({"u16":-1})", "u16", true},
      {R"({"i32":2147483648})", "i32", true},
      {R"({"i64":9223372036854775808})", "i64", true},
      {R"({"u64":18446744073709551616})", "u64", true},
      {R"({"u64":-1})", "u64", true},
      {R"({"i32":1.5})", "i32", true},
      {R"({"i64":1e300})", "i64", true},
      {R"({"i64":9.3e18})", "i64", true},
      {R"({"u32":4294967296.0})", "u32", true},
      {R"({"kind":256})", "kind", true},
      {R"({"kind":-1})", "kind", true},
      {R"({"f":1e39})", "f", true},
      {R"({"u32":"5"})", "u32", false},
      {R"({"u32":true})", "u32", false},
      {R"({"u32":[5]})", "u32", false},
  };
  for (const Case& c : rejected) {
    TWidths w;
    try {
      FromJSONText(c.text, w);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const EJSONConvertError& e) {
      EXPECT_EQ(e.member(), c.member) << e.what();
      // The message quotes the member's name.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.member + "\""), std::string::npos)
          << e.what();
      EXPECT_EQ(e.out_of_range(), c.out_of_range) << c.text;
    }
    // A failed read writes nothing, so u32 keeps its initial 0 in every case.
    EXPECT_EQ(w.u32, 0u) << c.text;
  }
}

TEST(JSONReader, NaNAndInfinityInATreeFail) {
  // JSON text has no NaN or infinity, so the values are put into a tree directly; integer and
  // float members both refuse them.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    TJSONValue tree = TJSONValue::object();
    tree["i32"] = bad;
    TWidths w;
    EXPECT_THROW(FromJSONTree(tree, w), EJSONConvertError);
    TJSONValue t2 = TJSONValue::object();
    t2["f"] = bad;
    EXPECT_THROW(FromJSONTree(t2, w), EJSONConvertError);
  }
}

TEST(JSONReader, WrongKindsFail) {
  TBody b;
  EXPECT_THROW(FromJSONText(R"({"pin":5})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"is_printable":1})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"parts":{}})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"extra":[]})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"date_time":true})", b), EJSONConvertError);
  // The top level must be an object; an array or a bare number raises the convert error.
  EXPECT_THROW(FromJSONText("[1,2]", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText("5", b), EJSONConvertError);
}

class JSONDates : public ::testing::Test {
 protected:
  TZGuard tz_{"XYZ-3"};  // UTC+3

  // The date member after reading `value` (a JSON value text) into a body
  // whose date held `before`.
  static std::string Read(const std::string& value, TDateTime before = TDateTime()) {
    TBody b;
    b.date_time = before;
    FromJSONText(R"({"date_time":)" + value + "}", b);
    // FormatISODateTime gives local time with milliseconds, which is how the expected texts below
    // are written.
    return FormatISODateTime(b.date_time);
  }
};

TEST_F(JSONDates, ISOFormsAreRecognised) {
  struct Case {
    const char* json;
    const char* local;
  };
  // Times with Z or an offset are moved into the guard's zone: 14:22:01Z gives 17:22:01, and 23:30
  // at -02:30 is 02:00 UTC on the 6th, so 05:00 local. A time alone falls on day 0, 1899-12-30,
  // and a number counts days from it: 2 is 1900-01-01 and 44260.5 is noon of 2021-03-05.
  const Case cases[] = {
      {R"("2021-03-05T14:22:01")", "2021-03-05T14:22:01.000"},
      {R"("2021-03-05T14:22:01.5")", "2021-03-05T14:22:01.500"},
      {R"("2021-03-05T14:22:01.12")", "2021-03-05T14:22:01.120"},
      {R"("2021-03-05T14:22:01.123")", "2021-03-05T14:22:01.123"},
      {R"("2021-03-05")", "2021-03-05T00:00:00.000"},
      {R"("2021-03-05T14:22:01Z")", "2021-03-05T17:22:01.000"},
      {R"("2021-03-05T14:22:01.123Z")", "2021-03-05T17:22:01.123"},
      {R"("2021-03-05T14:22:01Z.123")", "2021-03-05T17:22:01.123"},
      {R"("2021-03-05T14:22:01+03:00")", "2021-03-05T14:22:01.000"},
      {R"("2021-03-05T23:30:00-02:30")", "2021-03-06T05:00:00.000"},
      {R"("2021-03-05T14:22:01+05:00")", "2021-03-05T12:22:01.000"},
      {R"("14:22:01")", "1899-12-30T14:22:01.000"},
      {R"("10:00:00.5")", "1899-12-30T10:00:00.500"},
      {R"("10:00:00Z")", "1899-12-30T13:00:00.000"},
      {"44260.5", "2021-03-05T12:00:00.000"},
      {"2", "1900-01-01T00:00:00.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.json), c.local) << c.json;
}

TEST_F(JSONDates, NonDatesNullAndBadValuesLeaveTheMember) {
  const TDateTime before = EncodeDateTime(2020, 1, 2, 3, 4, 5, 6);
  // Texts that do not match an accepted form, and null, leave the earlier date in place, and texts
  // over 25 characters are kept out even when their form is valid.
  const char* kept[] = {
      R"("2021-03-05 14:22:01")",        // space instead of T
      R"("garbage")",
      R"("")",
      R"("2021-3-5")",
      R"("2021-02-30")",                  // no such day
      R"("2021-03-05T24:00:00")",
      R"("2021-03-05T14:60:00")",
      R"("2021-03-05T14:22:01.1234")",    // fraction of 4 digits
      R"("2021-03-05T14:22:01+25:00")",
      R"("2021-03-05T14:22")",
      R"("2021-03-05\n")",                // trailing line feed
      R"("2021-03-05T14:22:01.123+05:00")",  // 29 characters: longer than 25
      R"("12345678901234567890123456")",  // longer than 25
      "null",
  };
  for (const char* json : kept) EXPECT_EQ(Read(json, before), "2020-01-02T03:04:05.006") << json;
}

TEST_F(JSONDates, DayCountsOutsideTheCalendarFail) {
  TBody b;
  // Day counts outside the calendar raise an error instead of leaving the member.
  for (const char* days : {"1e300", "2958466", "-693594", "-1e10"}) {
    EXPECT_THROW(FromJSONText(std::string(R"({"date_time":)") + days + "}", b), EJSONConvertError) << days;
  }
  // The outermost accepted counts: 2958465.5 is noon on 9999-12-31 and -693593 is 0001-01-01.
  EXPECT_EQ(Read("2958465.5"), "9999-12-31T12:00:00.000");
  EXPECT_EQ(Read("-693593"), "0001-01-01T00:00:00.000");
}

TEST_F(JSONDates, WrittenDatesReadBack) {
  TBody b;
  b.date_time = EncodeDateTime(2021, 3, 5, 14, 22, 1, 123);
  TBody back;
  FromJSONText(ToJSONText(b), back);
  EXPECT_EQ(back.date_time, b.date_time);
  TBody zero;
  zero.date_time = EncodeDateTime(2000, 1, 1);
  // An empty TDateTime is written so that reading it back gives value 0, replacing the 2000-01-01
  // set before.
  FromJSONText(ToJSONText(TBody{}), zero);
  EXPECT_EQ(zero.date_time.value, 0);
  TBody utc;
  // The form written with ToJSONText's third flag set reads back to the same date.
  FromJSONText(ToJSONText(b, false, true), utc);
  EXPECT_EQ(utc.date_time, b.date_time);
}

// counter is marked mvProtected, so a read limited to public visibilities skips it.
struct TProtected {
  int32_t counter = 0;
  std::string name;
  BREVANTO_JSON_FIELDS {
    v("counter", s.counter, mvProtected);
    v("name", s.name);
  }
};

TEST(JSONReader, PublicOnlyReadingSkipsProtectedMembers) {
  TProtected p;
  // kPublicVisibilities skips counter; the default read on the next call fills it.
  FromJSONText(R"({"counter":5,"name":"x"})", p, kPublicVisibilities);
  EXPECT_EQ(p.counter, 0);
  EXPECT_EQ(p.name, "x");
  FromJSONText(R"({"counter":5})", p);
  EXPECT_EQ(p.counter, 5);
}

TEST(JSONParse, SyntaxErrorsCarryOurMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages carry the 1-based line and column where the error was found.
  const Case cases[] = {
      {"", "Unexpected end of input. (Line: 1 Col: 1)"},
      {R"({"a":1)", "Unexpected end of input. (Line: 1 Col: 7)"},
      {"{\n\"a\":}", "Expected value. (Line: 2 Col: 5)"},
      {R"({"a" 1})", "\":\" expected but \"number\" found. (Line: 1 Col: 6)"},
      {R"({"a":1]})", "\"}\" expected but \"]\" found. (Line: 1 Col: 7)"},
      {R"({1:2})", "Expected string. (Line: 1 Col: 2)"},
      {R"({"a":tru})", "Unexpected token ILLEGAL. (Line: 1 Col: 9)"},
      {R"({"a":@})", "Unexpected token ILLEGAL. (Line: 1 Col: 6)"},
      {R"({"a":1} x)", "Unexpected token ILLEGAL. (Line: 1 Col: 9)"},
      // A literal beyond a double's range is bad input, not a library fault.
      {"{\n\"a\": 3E633}", "Number out of range. (Line: 2 Col: 6)"},
      {"[-1e999]", "Number out of range. (Line: 1 Col: 2)"},
  };
  for (const Case& c : cases) {
    try {
      ParseJSON(c.text);
      ADD_FAILURE() << "parsed " << c.text;
    } catch (const EJSONParseError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(JSONParse, DeepNestingFailsCleanly) {
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    // 100000 levels exceed the limit and raise a parse error, both from ParseJSON and through
    // FromJSONText.
    EXPECT_THROW(ParseJSON(deep), EJSONParseError);
    TBody b;
    EXPECT_THROW(FromJSONText(deep, b), EJSONParseError);
  }
  // At the limit it parses; brackets inside strings do not count.
  const std::string at_limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_NO_THROW(ParseJSON(at_limit));
  // One level past kMaxJSONDepth fails.
  EXPECT_THROW(ParseJSON("[" + at_limit + "]"), EJSONParseError);
  EXPECT_NO_THROW(ParseJSON("[\"" + std::string(100000, '[') + "\\\"\"]"));
}

TEST(JSONParse, BadUTF8IsASyntaxError) {
  // A byte that is not valid UTF-8 inside a string is a syntax error, not a convert error.
  EXPECT_THROW(ParseJSON("[\"\xff\"]"), EJSONParseError);
}

// Records nested as a receipt is: lines in an array, each with a record.
struct TOuter {
  std::vector<TBody> bodies;
  TBody single;
  BREVANTO_JSON_FIELDS {
    v("bodies", s.bodies);
    v("single", s.single);
  }
};

TEST(JSONReader, ErrorsNameThePathToTheMemberThatFailed) {
  struct Case {
    const char* text;
    const char* member;
    const char* message;
  };
  // The path joins member names with dots and array positions in brackets. The message repeats the
  // path in quotes with the expected and the found kind.
  const Case cases[] = {
      {R"({"bodies":[{},{"parts":[{"key":1}]}]})", "bodies[1].parts[0].key",
       R"(Invalid value for member "bodies[1].parts[0].key": string expected but integer found)"},
      {R"({"bodies":[{"sums":[1,2,"x"]}]})", "bodies[0].sums[2]",
       R"(Invalid value for member "bodies[0].sums[2]": number expected but string found)"},
      {R"({"single":{"extra":{"value":[1]}}})", "single.extra.value",
       R"(Invalid value for member "single.extra.value": string expected but array found)"},
      {R"({"bodies":[{},7]})", "bodies[1]",
       R"(Invalid value for member "bodies[1]": object expected but integer found)"},
      {R"({"bodies":{}})", "bodies", R"(Invalid value for member "bodies": array expected but object found)"},
      {R"({"single":{"kind":300}})", "single.kind", R"(Invalid value for member "single.kind": 300 is out of range)"},
  };
  for (const Case& c : cases) {
    TOuter outer;
    try {
      FromJSONText(c.text, outer);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const EJSONConvertError& e) {
      EXPECT_EQ(e.member(), c.member) << c.text;
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// Reads {"<member>": "<text>"} as a query-string body would be read.
void ReadQueryText(const std::string& member, const std::string& text, TBody& b) {
  // A string in a tree read with query_texts set may fill number and boolean members, as text from
  // a query string would.
  TJSONValue tree = TJSONValue::object();
  tree[member] = text;
  TJSONReadContext ctx;
  ctx.query_texts = true;
  FromJSONTree(tree, b, ctx);
}

TEST(JSONReader, QueryTextsFillNumberAndBooleanMembers) {
  struct Case {
    const char* member;
    const char* text;
    const char* expected;  // the member after reading, as JSON
  };
  // Plain decimals fill integer members, including leading zeros and a zero fraction such as 12.0.
  // Only "true" and "false" fill booleans, and a string member keeps the text as it is.
  const Case accepted[] = {
      {"kkm_ofd_id", "12", "12"},
      {"kkm_ofd_id", "007", "7"},
      {"kkm_ofd_id", "4294967295", "4294967295"},
      {"kkm_ofd_id", "12.0", "12"},
      {"kind", "2", "2"},
      {"sum", "100.50", "100.5"},
      {"sum", "-3", "-3"},
      {"sum", "0", "0"},
      {"is_printable", "true", "true"},
      {"is_printable", "false", "false"},
      // Texts stay texts: a PIN keeps its leading zeros.
      {"pin", "0012", "\"0012\""},
      {"pin", "true", "\"true\""},
  };
  for (const Case& c : accepted) {
    TBody b;
    b.is_printable = std::string(c.text) == "false";  // so that reading shows
    ASSERT_NO_THROW(ReadQueryText(c.member, c.text, b)) << c.member << "=" << c.text;
    const TJSONValue written = ParseJSON(ToJSONText(b));
    // Writing the body and taking the member shows what it holds after the read.
    EXPECT_EQ(WriteJSON(written.at(c.member)), c.expected) << c.member << "=" << c.text;
  }
  // A date member takes its text as before.
  TBody dated;
  ReadQueryText("date_time", "2021-03-05T14:22:01", dated);
  EXPECT_EQ(ToJSONText(dated.date_time), "\"2021-03-05T14:22:01.000\"");
}

TEST(JSONReader, QueryTextsThatAreNoNumberOrDoNotFitFail) {
  struct Case {
    const char* member;
    std::string text;
    bool out_of_range;  // otherwise a wrong kind
  };
  // Too large, negative for an unsigned member, or carrying a fraction counts as out of range.
  // Anything not plain decimal is the wrong kind: empty text, a '+', spaces, exponents, hex, a dot
  // without digits on both sides, or a comma. For booleans, any word but lower-case true or false
  // is also the wrong kind.
  const Case rejected[] = {
      {"kkm_ofd_id", "-1", true},
      {"kkm_ofd_id", "4294967296", true},
      {"kkm_ofd_id", "1.5", true},
      {"kkm_ofd_id", std::string(400, '9'), true},
      {"kind", "256", true},
      {"sum", std::string(400, '9'), true},
      {"kkm_ofd_id", "", false},
      {"kkm_ofd_id", "abc", false},
      {"kkm_ofd_id", "1e3", false},
      {"kkm_ofd_id", "+5", false},
      {"kkm_ofd_id", " 5", false},
      {"kkm_ofd_id", "5 ", false},
      {"kkm_ofd_id", "0x10", false},
      {"kkm_ofd_id", "true", false},
      {"sum", ".5", false},
      {"sum", "5.", false},
      {"sum", "1,5", false},
      {"sum", "-", false},
      {"is_printable", "1", false},
      {"is_printable", "TRUE", false},
      {"is_printable", "yes", false},
      {"parts", "[]", false},
  };
  for (const Case& c : rejected) {
    TBody b;
    try {
      ReadQueryText(c.member, c.text, b);
      ADD_FAILURE() << "accepted " << c.member << "=" << c.text;
    } catch (const EJSONConvertError& e) {
      EXPECT_EQ(e.member(), c.member) << e.what();
      EXPECT_EQ(e.out_of_range(), c.out_of_range) << c.member << "=" << c.text;
    }
  }
}

TEST(JSONReader, TextsAreNoNumbersOutsideAQuery) {
  TBody b;
  // Without query_texts a string never fills a number or boolean member, and the failed read
  // leaves kkm_ofd_id at 0.
  EXPECT_THROW(FromJSONText(R"({"kkm_ofd_id":"12"})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"is_printable":"true"})", b), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"sum":"100"})", b), EJSONConvertError);
  EXPECT_EQ(b.kkm_ofd_id, 0u);
}

}  // namespace
