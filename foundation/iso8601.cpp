// ISO 8601 recognition for date members read from JSON (declared in
// datetime.h). The pattern is compiled once; every match gets its own match
// data, so recognition is safe from any thread.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <memory>

#include "foundation/datetime.h"

namespace {

// Groups 1-3: date; 4-6: time; 7: Z; 8: fraction; 9: Z; 10-12: offset.
// The branch reset (?|...) gives the time-only branch the same numbers, with
// three empty date groups. \z, not $, so a trailing line feed is no match.
const char kPattern[] =
    "^(?|(\\d{4})-(\\d{2})-(\\d{2})"
    "(?:T(\\d{2}):(\\d{2}):(\\d{2})(Z)?(?:\\.(\\d{1,3}))?(Z)?(?:([+-])(\\d{2}):(\\d{2}))?)?"
    "|()()()(\\d{2}):(\\d{2}):(\\d{2})(Z)?(?:\\.(\\d{1,3}))?(Z)?(?:([+-])(\\d{2}):(\\d{2}))?)"
    "\\z";

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

const pcre2_code* Pattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code([] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0,
                         &error, &offset, nullptr);
  }());
  return code.get();
}

class Groups {
 public:
  Groups(const std::string& text, const PCRE2_SIZE* ovector, uint32_t count)
      : text_(text), ovector_(ovector), count_(count) {}

  bool Has(uint32_t i) const {
    return i < count_ && ovector_[2 * i] != PCRE2_UNSET && ovector_[2 * i + 1] > ovector_[2 * i];
  }
  // Decimal value of a group of digits (0 when unset).
  int Int(uint32_t i) const {
    if (!Has(i)) return 0;
    int v = 0;
    for (PCRE2_SIZE p = ovector_[2 * i]; p < ovector_[2 * i + 1]; ++p) v = v * 10 + (text_[p] - '0');
    return v;
  }
  size_t Length(uint32_t i) const { return Has(i) ? ovector_[2 * i + 1] - ovector_[2 * i] : 0; }
  char First(uint32_t i) const { return Has(i) ? text_[ovector_[2 * i]] : '\0'; }

 private:
  const std::string& text_;
  const PCRE2_SIZE* ovector_;
  uint32_t count_;
};

}  // namespace

bool TryParseISO8601(const std::string& text, TDateTime* out) {
  if (text.size() < 5 || text.size() > 25) return false;
  const pcre2_code* code = Pattern();
  if (code == nullptr) return false;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return false;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             md.get(), nullptr);
  // Any negative result (no match or a matching error) means "not a date".
  if (rc <= 0) return false;
  const Groups g(text, pcre2_get_ovector_pointer(md.get()), pcre2_get_ovector_count(md.get()));

  const bool has_date = g.Has(1);
  const bool has_time = g.Has(4);
  int ms = 0;
  if (g.Has(8)) {
    ms = g.Int(8);
    for (size_t n = g.Length(8); n < 3; ++n) ms *= 10;  // ".5" is 500 ms
  }
  if (has_date && !IsValidDate(g.Int(1), g.Int(2), g.Int(3))) return false;
  if (has_time && !IsValidTime(g.Int(4), g.Int(5), g.Int(6), ms)) return false;

  const bool zulu = g.Has(7) || g.Has(9);
  const bool offset = g.Has(10);
  int offset_minutes = 0;
  if (offset) {
    if (g.Int(11) > 23 || g.Int(12) > 59) return false;
    offset_minutes = (g.Int(11) * 60 + g.Int(12)) * (g.First(10) == '-' ? -1 : 1);
  }

  if (!has_time) {
    *out = EncodeDateTime(g.Int(1), g.Int(2), g.Int(3));
    return true;
  }

  // The instant as written; a time alone is taken on today's date so that
  // the zone rules of today apply to it.
  int year = g.Int(1), month = g.Int(2), day = g.Int(3);
  if (!has_date) {
    const TDateTimeParts today = DecodeDateTime(Now());
    year = today.year;
    month = today.month;
    day = today.day;
  }
  TDateTime value = EncodeDateTime(year, month, day, g.Int(4), g.Int(5), g.Int(6), ms);
  if (zulu || offset) {
    // UTC = written time - offset, then to local time.
    value = UTCToLocal(MSecsToDateTime(DateTimeToMSecs(value) - offset_minutes * 60000LL));
  }
  if (!has_date) {
    // Keep only the time of day.
    const TDateTimeParts p = DecodeDateTime(value);
    value = EncodeTime(p.hour, p.minute, p.second, p.millisecond);
  }
  *out = value;
  return true;
}
