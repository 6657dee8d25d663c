/*
 * These tests pin down, byte for byte, the JSON text produced for records that list their members
 * with BREVANTO_JSON_FIELDS, for trees of TJSONValue, and for the streaming TJSONWriter. Each
 * record's field block calls v with a key and a member, and that call order is the written key
 * order. ToJSONText writes records directly, ToJSONTree builds a TJSONValue, and WriteJSON writes
 * such a tree; several tests require the two routes to give identical bytes. Both layouts are
 * covered, compact and indented, along with float forms, string escapes, integer limits, dates,
 * visibility filters and type-specific write and read hooks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "tests/unit/foundation/tz_guard.h"

namespace {

// The enum has a uint8_t underlying type and is written as its number, so lvAll comes out as 2 and
// lvErrors as 1.
enum TLevel : uint8_t { lvNone, lvErrors, lvAll };

struct TSettingsLike {
  int32_t http_port = 8080;
  TLevel log_level_to_file = lvAll;
  TLevel log_level_to_screen = lvErrors;
  // The order of the v calls here is the order of the keys in the output.
  BREVANTO_JSON_FIELDS {
    v("http_port", s.http_port);
    v("log_level_to_file", s.log_level_to_file);
    v("log_level_to_screen", s.log_level_to_screen);
  }
};

struct TLeaf {
  std::string name;
  double sum = 0;
  BREVANTO_JSON_FIELDS {
    v("name", s.name);
    v("sum", s.sum);
  }
};

// The tree holds one member of every kind; a null unique_ptr and a default TJSONValue are both
// written as null.
struct TTree {
  int32_t id = 0;
  TLeaf leaf;
  std::vector<int32_t> numbers;
  std::vector<TLeaf> leaves;
  std::unique_ptr<TLeaf> none;
  TJSONValue custom;
  bool flag = false;
  BREVANTO_JSON_FIELDS {
    v("id", s.id);
    v("leaf", s.leaf);
    v("numbers", s.numbers);
    v("leaves", s.leaves);
    v("none", s.none);
    v("custom", s.custom);
    v("flag", s.flag);
  }
};

// In the indented layout an integer after a key gets two spaces, each member ends with a comma and
// LF, and the last member ends with CR LF before the brace.
TEST(JSONWriter, SettingsRecordInBothLayouts) {
  TSettingsLike s;
  EXPECT_EQ(ToJSONText(s), R"({"http_port":8080,"log_level_to_file":2,"log_level_to_screen":1})");
  EXPECT_EQ(ToJSONText(s, true),
            "{\n  \"http_port\":  8080,\n  \"log_level_to_file\":  2,\n"
            "  \"log_level_to_screen\":  1\r\n}");
}

TEST(JSONWriter, NestedLayouts) {
  TTree t;
  t.id = 7;
  t.leaf = {"a", 1.5};
  t.numbers = {1, 2};
  t.leaves.push_back({"b", 100});
  // A whole double such as 100 is written with no fraction. In the indented text below, the spaces
  // before each CR LF equal the closing bracket's own indentation: four before the "}" two levels
  // down, and none before the outermost "}".
  EXPECT_EQ(ToJSONText(t),
            R"({"id":7,"leaf":{"name":"a","sum":1.5},"numbers":[1,2],"leaves":[{"name":"b","sum":100}],)"
            R"("none":null,"custom":null,"flag":false})");
  // Objects and arrays after a key: indentation + LF, then the bracket at
  // the same indentation; integers indented, other scalars not; CR LF only
  // before a closing bracket.
  EXPECT_EQ(ToJSONText(t, true),
            "{\n"
            "  \"id\":  7,\n"
            "  \"leaf\":  \n"
            "  {\n"
            "    \"name\":\"a\",\n"
            "    \"sum\":1.5  \r\n"
            "  },\n"
            "  \"numbers\":  \n"
            "  [\n"
            "    1,\n"
            "    2  \r\n"
            "  ],\n"
            "  \"leaves\":  \n"
            "  [\n"
            "    {\n"
            "      \"name\":\"b\",\n"
            "      \"sum\":100    \r\n"
            "    }  \r\n"
            "  ],\n"
            "  \"none\":null,\n"
            "  \"custom\":null,\n"
            "  \"flag\":false\r\n"
            "}");
}

// A default TLeaf writes "name" as an empty string and "sum" as 0. An empty container written
// indented at depth zero becomes its opening bracket, LF, CR LF and its closing bracket.
TEST(JSONWriter, EmptyContainers) {
  TTree t;
  // With an empty object, custom writes {} instead of the null it writes by default.
  t.custom = TJSONValue::object();
  EXPECT_EQ(ToJSONText(t),
            R"({"id":0,"leaf":{"name":"","sum":0},"numbers":[],"leaves":[],"none":null,"custom":{},"flag":false})");
  EXPECT_EQ(WriteJSON(TJSONValue::object(), true), "{\n\r\n}");
  EXPECT_EQ(WriteJSON(TJSONValue::array(), true), "[\n\r\n]");
  EXPECT_EQ(WriteJSON(TJSONValue::array()), "[]");
}

// Array elements follow the rule for values after a key: integers, including -3, get two spaces,
// while strings, floats, booleans and null start at column zero.
TEST(JSONWriter, ArrayElementsFollowTheScalarRules) {
  const TJSONValue tree = ParseJSON(R"(["s",1,2.5,true,null,-3])");
  EXPECT_EQ(WriteJSON(tree, true), "[\n\"s\",\n  1,\n2.5,\ntrue,\nnull,\n  -3\r\n]");
}

// An array's elements written by separate writers and appended in order
// join into the bytes one writer gives, in both layouts, with pieces that
// hold nothing at the start, between and at the end.
TEST(JSONWriter, ElementsWrittenApartJoinIntoOneWritersBytes) {
  // The element kind cycles with i % 3 (an object holding an array, a negative integer, a string),
  // so every split mixes kinds across its piece boundaries.
  const auto element = [](TJSONWriter& w, int i) {
    switch (i % 3) {
      case 0: {
        w.BeginObject();
        w.Key("id");
        w.Integer(i);
        w.Key("sums");
        w.BeginArray();
        w.Float(i + 0.5);
        w.EndArray();
        w.EndObject();
        break;
      }
      case 1: w.Integer(-i); break;
      default: w.String("e" + std::to_string(i)); break;
    }
  };
  // Element counts of the pieces, in order.
  const std::vector<std::vector<int>> splits = {{}, {0}, {0, 0}, {5}, {0, 2, 0, 3, 0}, {1, 1, 1, 1, 1}, {4, 1}};
  for (bool ident : {false, true}) {
    for (const auto& pieces : splits) {
      int count = 0;
      // The single writer emits all count elements; the split version spreads the same elements,
      // in the same order, across the pieces.
      for (int n : pieces) count += n;
      TJSONWriter::TOptions options;
      options.ident = ident;
      // The array sits between other members, so the joined pieces must also leave the comma and
      // indentation around it unchanged.
      const auto envelope = [&](const std::function<void(TJSONWriter&)>& write_elements) {
        TJSONWriter w(options);
        w.BeginObject();
        w.Key("before");
        w.Integer(1);
        w.Key("list");
        w.BeginArray();
        write_elements(w);
        w.EndArray();
        w.Key("after");
        w.Bool(true);
        w.EndObject();
        return w.TakeText();
      };
      const std::string whole = envelope([&](TJSONWriter& w) {
        for (int i = 0; i < count; ++i) element(w, i);
      });
      const std::string joined = envelope([&](TJSONWriter& w) {
        int i = 0;
        for (int n : pieces) {
          // Each piece is a new writer made by ForElements for w's open array. For the equality to
          // hold, empty pieces must add nothing and separators must fall exactly where one writer
          // would place them.
          TJSONWriter piece = TJSONWriter::ForElements(w);
          for (int k = 0; k < n; ++k) element(piece, i++);
          w.AppendElements(piece);
        }
      });
      EXPECT_EQ(joined, whole) << "ident " << ident << ", " << pieces.size() << " pieces of " << count;
    }
  }
}

TEST(JSONWriter, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1 + 0.2, "0.3"},
      {100.0, "100"},
      {1e20, "1E20"},
      {1e-7, "1E-7"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123.45, "123.45"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e15, "1E15"},
      {99999999999999.99, "100000000000000"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {-2.5e-9, "-2.5E-9"},
      {1e100, "1E100"},
      // Rounded up, its 15 digits would lie beyond every double.
      {std::numeric_limits<double>::max(), "1.79769313486231E308"},
      {-std::numeric_limits<double>::max(), "-1.79769313486231E308"},
      {1.7976931348623149e308, "1.79769313486231E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      {0.0, "0"},
      {-0.0, "0"},
      {12345.678, "12345.678"},
      {1.005, "1.005"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // The expected text is streamed with each failure so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(FormatJSONFloat(c.value), c.text) << c.text;
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string value;
    const char* text;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"\xd0\x96", R"("\u0416")"},                     // Cyrillic Zhe
      {"\xc3\xa9", R"("\u00e9")"},                     // e acute
      {"\xe2\x82\xac", R"("\u20ac")"},                 // euro sign
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},       // above U+FFFF: surrogate pair
      {std::string("a\0b", 3), R"("a\u0000b")"},      // NUL inside is kept
      {std::string("\0", 1), R"("\u0000")"},
      {"\xff", R"("\ufffd")"},                          // invalid UTF-8 byte
      {"\xd0", R"("\ufffd")"},                          // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
  };
  // AppendJSONString appends to out, which starts empty, so out holds exactly one quoted string.
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// A key goes through the same UTF-8 and quote escaping as a string value.
TEST(JSONWriter, KeysAreEscapedLikeValues) {
  TJSONValue tree = TJSONValue::object();
  tree["k\xd0\x96\""] = 1;
  EXPECT_EQ(WriteJSON(tree), R"({"k\u0416\"":1})");
}

// Each field holds the extreme value of its width; char is written as a one-character string, not
// as its code.
struct TInts {
  int8_t i8 = -128;
  uint8_t u8 = 255;
  int16_t i16 = -32768;
  uint16_t u16 = 65535;
  // The minimum is spelled -2147483647 - 1 because the literal 2147483648 does not fit in a 32-bit
  // int before negation.
  int32_t i32 = -2147483647 - 1;
  uint32_t u32 = 4294967295u;
  int64_t i64 = std::numeric_limits<int64_t>::min();
  uint64_t u64 = std::numeric_limits<uint64_t>::max();
  TLevel level = lvAll;
  char c = 'Z';
  BREVANTO_JSON_FIELDS {
    v("i8", s.i8);
    v("u8", s.u8);
    v("i16", s.i16);
    v("u16", s.u16);
    v("i32", s.i32);
    v("u32", s.u32);
    v("i64", s.i64);
    v("u64", s.u64);
    v("level", s.level);
    v("c", s.c);
  }
};

TEST(JSONWriter, IntegersOfEveryWidthAndEnums) {
  EXPECT_EQ(ToJSONText(TInts{}),
            R"({"i8":-128,"u8":255,"i16":-32768,"u16":65535,"i32":-2147483648,"u32":4294967295,)"
            R"("i64":-9223372036854775808,"u64":18446744073709551615,"level":2,"c":"Z"})");
}

// A std::array is written like a vector, and a vector of uint8_t is written as an array of
// numbers.
struct TArrays {
  std::array<double, 4> sums{};
  std::vector<uint8_t> bytes{1, 255};
  BREVANTO_JSON_FIELDS {
    v("sums", s.sums);
    v("bytes", s.bytes);
  }
};

TEST(JSONWriter, FixedArraysAndBytes) {
  EXPECT_EQ(ToJSONText(TArrays{}), R"({"sums":[0,0,0,0],"bytes":[1,255]})");
}

struct TDates {
  TDateTime when;
  BREVANTO_JSON_FIELDS { v("when", s.when); }
};

// The POSIX zone "XYZ-3" puts local time three hours ahead of UTC, so 14:22 local becomes 11:22Z
// when the third argument asks for UTC. A default TDateTime is written as midnight on 1899-12-30.
TEST(JSONWriter, DateTimesInLocalTimeOrUTC) {
  TZGuard tz("XYZ-3");
  TDates d;
  EXPECT_EQ(ToJSONText(d), R"({"when":"1899-12-30T00:00:00.000"})");
  d.when = EncodeDateTime(2021, 3, 5, 14, 22, 1, 123);
  EXPECT_EQ(ToJSONText(d), R"({"when":"2021-03-05T14:22:01.123"})");
  EXPECT_EQ(ToJSONText(d, false, true), R"({"when":"2021-03-05T11:22:01.123Z"})");
  EXPECT_EQ(ToJSONText(d, true), "{\n  \"when\":\"2021-03-05T14:22:01.123\"\r\n}");
}

struct TBase {
  int32_t ID = 0;
  BREVANTO_JSON_FIELDS { v("ID", s.ID); }
};

// The derived record lists its own fields first and then calls the base block, so ID is written
// last. Under kPublicVisibilities, only fields passed without a visibility flag remain.
class TDerived : public TBase {
 public:
  int32_t counter = 3;
  std::string name = "n";
  uint32_t published = 9;
  BREVANTO_JSON_FIELDS {
    v("published", s.published, mvPublished);
    v("counter", s.counter, mvProtected);
    v("name", s.name);
    TBase::JsonFields(s, v);
  }

 private:
  [[maybe_unused]] int32_t Fhidden = 1;  // private state is not listed and never appears
};

TEST(JSONWriter, DerivedFieldsFirstThenBaseAndVisibilities) {
  TDerived d;
  d.ID = 4;
  EXPECT_EQ(ToJSONText(d), R"({"published":9,"counter":3,"name":"n","ID":4})");
  EXPECT_EQ(ToJSONText(d, false, false, kPublicVisibilities), R"({"name":"n","ID":4})");
  EXPECT_EQ(ToJSONText(TBase{}), R"({"ID":0})");
}

// The tree keeps a whole double such as 100 as a float and keeps the parsed member order z before
// a, which is what lets WriteJSON match ToJSONText.
TEST(JSONWriter, TreeKeepsKindsAndOrder) {
  TTree t;
  t.id = 1;
  t.leaf.sum = 100;
  t.custom = ParseJSON(R"({"z":1,"a":[true]})");
  const TJSONValue tree = ToJSONTree(t);
  ASSERT_TRUE(tree.is_object());
  EXPECT_TRUE(tree["leaf"]["sum"].is_number_float());
  EXPECT_TRUE(tree["id"].is_number_integer());
  // The tree written out is byte for byte the direct text, in both layouts.
  EXPECT_EQ(WriteJSON(tree), ToJSONText(t));
  EXPECT_EQ(WriteJSON(tree, true), ToJSONText(t, true));
}

TEST(JSONWriter, ParsedTreeWrittenBackKeepsOrderAndText) {
  const std::string text = R"({"b":1,"a":"x\u0416","c":[1.5,{"d":null}],"e":-7,"f":18446744073709551615})";
  EXPECT_EQ(WriteJSON(ParseJSON(text)), text);
}

// Unsigned and Integer are separate calls for the two signednesses; Value writes a whole parsed
// tree in place.
TEST(JSONWriter, StreamingWriterForCustomTypes) {
  TJSONWriter w;
  w.BeginObject();
  w.Key("a");
  w.Integer(-1);
  w.Key("b");
  w.BeginArray();
  w.Unsigned(2);
  w.Float(2.5);
  w.String("s");
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("c");
  w.Value(ParseJSON(R"({"x":[]})"));
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":-1,"b":[2,2.5,"s",null,true],"c":{"x":[]}})");
}

// A type with its own hooks, as the protocol messages have.
namespace custom {
// TMoney has no field block; the two functions below, declared in the same namespace, handle it.
struct TMoney {
  uint64_t bills = 0;
  uint32_t coins = 0;
};
void WriteJSONValue(TJSONWriter& w, const TMoney& m) {
  w.BeginObject();
  w.Key("bills");
  JSONWrite(w, m.bills);
  w.Key("coins");
  JSONWrite(w, m.coins);
  w.EndObject();
}
// A member missing from node leaves the matching field as it was; the key is passed to JSONRead
// along with ctx.
void ReadJSONValue(const TJSONValue& node, TMoney& m, const TJSONReadContext& ctx) {
  if (const TJSONValue* b = FindJSONMember(node, "bills")) JSONRead(*b, m.bills, ctx, "bills");
  if (const TJSONValue* c = FindJSONMember(node, "coins")) JSONRead(*c, m.coins, ctx, "coins");
}
}  // namespace custom

// A null entry in the vector of unique_ptr is written as null and read back as an empty pointer.
struct THolder {
  custom::TMoney sum;
  std::vector<std::unique_ptr<custom::TMoney>> list;
  BREVANTO_JSON_FIELDS {
    v("sum", s.sum);
    v("list", s.list);
  }
};

TEST(JSONWriter, CustomHooksPlugIntoTheWalker) {
  THolder h;
  h.sum = {12, 50};
  h.list.push_back(std::make_unique<custom::TMoney>(custom::TMoney{1, 2}));
  h.list.push_back(nullptr);
  const std::string text = ToJSONText(h);
  EXPECT_EQ(text, R"({"sum":{"bills":12,"coins":50},"list":[{"bills":1,"coins":2},null]})");
  THolder back;
  // Reading the text back and writing it again must reproduce the same bytes, checked at the end.
  FromJSONText(text, back);
  EXPECT_EQ(back.sum.bills, 12u);
  EXPECT_EQ(back.sum.coins, 50u);
  ASSERT_EQ(back.list.size(), 2u);
  ASSERT_TRUE(back.list[0]);
  EXPECT_EQ(back.list[0]->coins, 2u);
  EXPECT_FALSE(back.list[1]);
  EXPECT_EQ(ToJSONText(back), text);
}

}  // namespace
