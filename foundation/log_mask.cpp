#include "foundation/log_mask.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "foundation/helpers.h"

namespace {

// The first characters of the names, in either letter case, and the
// escapes a name may be spelled with.
struct NameStartTable {
  bool at[256];
  constexpr NameStartTable() : at() {
    for (const char c : {'p', 'P', 'a', 'A', 'o', 'O', '\\', '%'}) at[static_cast<unsigned char>(c)] = true;
  }
};
constexpr NameStartTable kNameStart;

// The text being masked: `head` followed by `body`, read as one text without
// joining them (the body may be an answer of many megabytes). Positions
// count from the start of the head.
class TText {
 public:
  TText(std::string_view head, std::string_view body) : head_(head), body_(body) {}
  std::size_t size() const { return head_.size() + body_.size(); }
  char operator[](std::size_t pos) const { return pos < head_.size() ? head_[pos] : body_[pos - head_.size()]; }
  // Adds [from, to) to `pieces`: one view, or two where the range spans the
  // end of the head.
  void Keep(std::size_t from, std::size_t to, std::vector<std::string_view>& pieces) const {
    if (from < head_.size()) {
      const std::size_t end = to < head_.size() ? to : head_.size();
      if (end > from) pieces.push_back(head_.substr(from, end - from));
      from = end;
    }
    if (to > from) pieces.push_back(body_.substr(from - head_.size(), to - from));
  }
  // The first position at or after `pos` where a secret name may start
  // (see CanStartName); size() when there is none. Most of a long text is
  // passed over here, a byte at a time without other work.
  std::size_t NextNameStart(std::size_t pos) const {
    for (; pos < head_.size(); ++pos) {
      if (kNameStart.at[static_cast<unsigned char>(head_[pos])]) return pos;
    }
    const char* const data = body_.data();
    const std::size_t n = body_.size();
    for (std::size_t b = pos - head_.size(); b < n; ++b) {
      if (kNameStart.at[static_cast<unsigned char>(data[b])]) return head_.size() + b;
    }
    return size();
  }

 private:
  std::string_view head_;
  std::string_view body_;
};

constexpr const char* kSecretNames[] = {"access_pin", "pin", "ofd_token", "authorization"};
constexpr int kSecretNameCount = sizeof(kSecretNames) / sizeof(kSecretNames[0]);
constexpr int kAuthorization = kSecretNameCount - 1;
constexpr const char* kMask = "***";

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one character of a name at `pos`: a plain character, a JSON escape
// \u00hh (with its backslash doubled at each level of JSON inside a JSON
// string) or a percent escape %hh. Returns the decoded character (lower
// case) and advances `pos`, or returns 0 when there is no character.
char ReadNameChar(const TText& t, std::size_t& pos) {
  if (pos >= t.size()) return 0;
  const char c = t[pos];
  if (c == '\\') {
    std::size_t u = pos;
    while (u < t.size() && t[u] == '\\') ++u;
    if (u + 4 < t.size() && t[u] == 'u' && t[u + 1] == '0' && t[u + 2] == '0') {
      const int hi = HexDigitValue(t[u + 3]);
      const int lo = HexDigitValue(t[u + 4]);
      if (hi >= 0 && lo >= 0) {
        pos = u + 5;
        return AsciiLower(static_cast<char>(hi * 16 + lo));
      }
    }
    return 0;
  }
  if (c == '%' && pos + 2 < t.size()) {
    const int hi = HexDigitValue(t[pos + 1]);
    const int lo = HexDigitValue(t[pos + 2]);
    if (hi >= 0 && lo >= 0) {
      pos += 3;
      return AsciiLower(static_cast<char>(hi * 16 + lo));
    }
    return 0;
  }
  ++pos;
  return AsciiLower(c);
}

// Matches one of the secret names at `pos`; returns the index of the name
// and sets `end` past it, or -1.
int MatchName(const TText& t, std::size_t pos, std::size_t& end) {
  for (int n = 0; n < kSecretNameCount; ++n) {
    const char* name = kSecretNames[n];
    std::size_t p = pos;
    bool ok = true;
    for (const char* q = name; *q != '\0'; ++q) {
      if (ReadNameChar(t, p) != *q) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    // The name must end here: "pincode" is another key.
    std::size_t next = p;
    const char after = ReadNameChar(t, next);
    if (after != 0 && IsWordChar(after)) continue;
    end = p;
    return n;
  }
  return -1;
}

// A name starts a key only after a character that cannot belong to a word
// (or after an escape such as \n, whose letter does).
bool LeftBoundary(const TText& t, std::size_t pos) {
  if (pos == 0) return true;
  const char before = t[pos - 1];
  if (!IsWordChar(before)) return true;
  return pos >= 2 && t[pos - 2] == '\\';
}

// Number of backslashes right before `pos`.
std::size_t BackslashesBefore(const TText& t, std::size_t pos) {
  std::size_t n = 0;
  while (pos > n && t[pos - n - 1] == '\\') ++n;
  return n;
}

// For a quoted value whose opening quote t[open] is preceded by `depth`
// backslashes (0 in plain JSON, 1 for JSON inside a JSON string, ...), finds
// the closing quote: the same quote character preceded by a count of
// backslashes that leaves it unescaped at that nesting depth. Returns
// t.size() when the value runs to the end.
std::size_t FindClosingQuote(const TText& t, std::size_t open, std::size_t depth) {
  const char quote = t[open];
  const std::size_t period = 2 * (depth + 1);
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    if (t[i] != quote) continue;
    const std::size_t n = BackslashesBefore(t, i);
    if (n % period == depth) return i - depth;  // the closing backslashes stay
  }
  return t.size();
}

// JSON text inside a JSON string writes its white space as escapes (\n,
// \\n one level deeper, \u0020, ...). Returns the position past such an
// escape at `pos`, or `pos` when there is none.
std::size_t SkipEscapedSpace(const TText& t, std::size_t pos) {
  std::size_t q = pos;
  while (q < t.size() && t[q] == '\\') ++q;
  if (q == pos || q >= t.size()) return pos;
  const char c = t[q];
  if (c == 'n' || c == 'r' || c == 't') return q + 1;
  if (c == 'u' && q + 4 < t.size() && t[q + 1] == '0' && t[q + 2] == '0') {
    const int hi = HexDigitValue(t[q + 3]);
    const int lo = HexDigitValue(t[q + 4]);
    if (hi >= 0 && lo >= 0 && IsSpace(static_cast<char>(hi * 16 + lo))) return q + 5;
  }
  return pos;
}

// A body with comments is refused by the reader, and so logged as it came:
// a comment between a key and its value must not keep the value from being
// hidden. Returns the position past a /* */ comment at `pos`, or the start
// of the line end (plain or escaped) closing a // comment; `pos` when there
// is none. A comment is looked for over kCommentReach characters only: the
// names are tried at every place a text repeats them, and a look to the end
// of the text from each would cost its length squared.
constexpr std::size_t kCommentReach = 256;

std::size_t SkipComment(const TText& t, std::size_t pos) {
  if (pos + 1 >= t.size() || t[pos] != '/') return pos;
  const std::size_t reach = t.size() - pos < kCommentReach ? t.size() : pos + kCommentReach;
  if (t[pos + 1] == '*') {
    for (std::size_t i = pos + 2; i + 1 < reach; ++i) {
      if (t[i] == '*' && t[i + 1] == '/') return i + 2;
    }
    return pos;
  }
  if (t[pos + 1] != '/') return pos;
  for (std::size_t i = pos + 2; i < reach; ++i) {
    if (t[i] == '\r' || t[i] == '\n') return i;
    if (t[i] == '\\') {
      std::size_t q = i;
      while (q < reach && t[q] == '\\') ++q;
      if (q < reach && (t[q] == 'n' || t[q] == 'r')) return i;
      i = q - 1;
    }
  }
  return reach == t.size() ? reach : pos;
}

// Skips white space, plain or escaped, and comments from `pos`.
std::size_t SkipAnySpace(const TText& t, std::size_t pos) {
  while (pos < t.size()) {
    if (IsSpace(t[pos])) {
      ++pos;
      continue;
    }
    std::size_t next = SkipEscapedSpace(t, pos);
    if (next == pos) next = SkipComment(t, pos);
    if (next == pos) break;
    pos = next;
  }
  return pos;
}

// The end of the object or array that opens at t[open], whose strings are
// quoted as at `depth` (see FindClosingQuote); t.size() when it runs to the
// end of the text.
std::size_t FindClosingBracket(const TText& t, std::size_t open, std::size_t depth) {
  int level = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"' && BackslashesBefore(t, i) == depth) {
      const std::size_t close = FindClosingQuote(t, i, depth);
      if (close >= t.size()) return t.size();
      i = close + depth;
    } else if (c == '{' || c == '[') {
      ++level;
    } else if (c == '}' || c == ']') {
      if (--level == 0) return i + 1;
    }
  }
  return t.size();
}

std::size_t EndOfLine(const TText& t, std::size_t pos) {
  while (pos < t.size() && t[pos] != '\r' && t[pos] != '\n') ++pos;
  return pos;
}

void MaskInto(const TText& text, std::vector<std::string_view>& pieces) {
  std::size_t copied = 0;  // text[0, copied) is in `pieces`
  std::size_t i = 0;
  while (i < text.size()) {
    i = text.NextNameStart(i);
    if (i >= text.size()) break;
    if (!LeftBoundary(text, i)) {
      ++i;
      continue;
    }
    std::size_t name_end = 0;
    const int name = MatchName(text, i, name_end);
    if (name < 0) {
      // A name read from any backslash of a run reads the escape after the
      // run: failed from one, it fails from all (and trying each would make
      // a long run cost its length squared).
      if (text[i] == '\\') {
        while (i < text.size() && text[i] == '\\') ++i;
      } else {
        ++i;
      }
      continue;
    }
    const bool is_authorization = name == kAuthorization;
    const bool key_quoted = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'');
    // How deep the key's JSON is nested in JSON strings: 0 for a body,
    // 1 for a body quoted inside another, ...
    const std::size_t key_depth = key_quoted ? BackslashesBefore(text, i - 1) : 0;
    // Past the key's closing quote (possibly escaped) and any white space
    // JSON allows, plain or escaped, to the separator.
    std::size_t p = name_end;
    while (p < text.size()) {
      const char c = text[p];
      if (c == '"' || c == '\'' || IsSpace(c)) {
        ++p;
      } else if (c == '\\') {
        // As for a name: every backslash of a run reads the same escape.
        const std::size_t next = SkipEscapedSpace(text, p);
        if (next != p) {
          p = next;
        } else {
          while (p < text.size() && text[p] == '\\') ++p;
        }
      } else if (const std::size_t next = SkipComment(text, p); next != p) {
        p = next;
      } else {
        break;
      }
    }
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) {
      i = name_end;
      continue;
    }
    const char separator = text[p];
    ++p;
    std::size_t value_begin = p;
    std::size_t value_end = p;
    if (separator == ':' && !key_quoted) {
      // A header line: the value runs to the end of the line.
      while (value_begin < text.size() && IsBlank(text[value_begin])) ++value_begin;
      value_end = EndOfLine(text, value_begin);
    } else {
      if (separator == ':') {
        value_begin = SkipAnySpace(text, value_begin);
      } else {
        while (value_begin < text.size() && IsBlank(text[value_begin])) ++value_begin;
      }
      // A quoted value, possibly with escaped quotes (\" or deeper).
      std::size_t q = value_begin;
      while (q < text.size() && text[q] == '\\') ++q;
      if (q < text.size() && (text[q] == '"' || text[q] == '\'')) {
        const std::size_t depth = q - value_begin;
        value_begin = q + 1;
        value_end = FindClosingQuote(text, q, depth);
        if (value_end < value_begin) value_end = value_begin;
      } else if (separator == ':' && value_begin < text.size() &&
                 (text[value_begin] == '{' || text[value_begin] == '[')) {
        // No reader takes an object or an array for these keys, but what
        // the client meant as the secret is in it: hidden whole.
        value_end = FindClosingBracket(text, value_begin, key_depth);
      } else if (separator == ':') {
        // A JSON scalar (number, true, false, null).
        value_end = value_begin;
        while (value_end < text.size()) {
          const char c = text[value_end];
          if (c == ',' || c == '}' || c == ']' || c == '\\' || IsSpace(c)) break;
          ++value_end;
        }
      } else {
        // name=value: up to the next pair or the end of the token.
        value_end = value_begin;
        while (value_end < text.size()) {
          const char c = text[value_end];
          if (c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || c == '\r' || c == '\n') break;
          if (!is_authorization && IsBlank(c)) break;
          ++value_end;
        }
      }
    }
    text.Keep(copied, value_begin, pieces);
    pieces.push_back(kMask);
    copied = value_end;
    i = value_end > i ? value_end : i + 1;
  }
  text.Keep(copied, text.size(), pieces);
}

}  // namespace

void MaskLogSecrets(std::string_view head, std::string_view body, std::vector<std::string_view>& pieces) {
  MaskInto(TText(head, body), pieces);
}

std::string MaskLogSecrets(const std::string& text) {
  std::vector<std::string_view> pieces;
  MaskInto(TText(std::string_view(), text), pieces);
  // Text without secrets comes back as it was, in one piece.
  if (pieces.size() == 1) return text;
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}
