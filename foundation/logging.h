// Timestamped log lines: daily files under the application folder and
// standard output, each with its own level (FSettings).
//
// A line is "[YYYY-MM-DD hh:nn:ss.zzz]: text", the time being the moment of
// the WriteLog call in local time. The file gets the line and CR LF
// (UTF-8, created 0600), the screen the line and LF. A line is written on
// the calling thread: log files stay open and are written under one lock,
// so each line reaches its file whole and the lines of one file keep the
// order of their writes. Values of pin, access_pin and Authorization are
// masked in every line.
//
// Files: <app folder>/LOGS/<yyyy-mm-dd>/<yyyy-mm-dd>_<name>.log, the app
// folder being $HOME/Movira (created 0700).
#ifndef BREVANTO_FOUNDATION_LOGGING_H_
#define BREVANTO_FOUNDATION_LOGGING_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/datetime.h"
#include "foundation/log_types.h"

// Name of the program's own log.
constexpr const char* kMainLogName = "Brevanto";
// Name of the application folder inside the home directory.
constexpr const char* kAppFolderName = "Movira";

// The global log method; lmStandard unless something selects the queue.
extern TLogMethod LogMethod;

// The application folder: $HOME (or the user database's home when HOME is
// empty) + "/Movira", created 0700 with missing parents on the first call
// and kept for later calls.
std::string GetAppFolder();
// Forgets the kept application folder and closes the log files under it
// (tests that change HOME).
void ResetAppFolderCache();
// Takes every access but the owner's from the application folder and from
// every folder and file under it (folders 0700, files 0600), for a folder
// left open by an earlier version, a copy or a restore. Links are not
// followed. Each entry that cannot be changed gets an ltError line in the
// main log; the rest are still changed. Never throws.
void RestrictAppFolderAccess();

// <app folder>/LOGS/<day>/<day>_<name>.log; `day` defaults to today
// ("yyyy-mm-dd", local time). Creates the day's folder; the disk is looked
// at again only for another folder than last time (a new day).
std::string GetLogFileName(const std::string& name, const std::string& day = std::string());
// The main log of today.
std::string GetMainLogFileName();

// One argument of WriteLogFmt: a number or a text.
class TLogArg {
 public:
  enum class Kind { Signed, Unsigned, Float, Text };

  template <typename T, typename std::enable_if<std::is_integral<T>::value && std::is_signed<T>::value &&
                                                    !std::is_same<T, char>::value,
                                                int>::type = 0>
  TLogArg(T v) : kind_(Kind::Signed), signed_(v) {}  // NOLINT(runtime/explicit)
  template <typename T, typename std::enable_if<std::is_integral<T>::value && std::is_unsigned<T>::value &&
                                                    !std::is_same<T, bool>::value,
                                                int>::type = 0>
  TLogArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}  // NOLINT(runtime/explicit)
  template <typename T, typename std::enable_if<std::is_enum<T>::value, int>::type = 0>
  TLogArg(T v) : kind_(Kind::Signed), signed_(static_cast<long long>(v)) {}  // NOLINT(runtime/explicit)
  TLogArg(bool v) : kind_(Kind::Text), text_(v ? "True" : "False") {}       // NOLINT(runtime/explicit)
  TLogArg(char v) : kind_(Kind::Text), text_(1, v) {}                       // NOLINT(runtime/explicit)
  TLogArg(double v) : kind_(Kind::Float), float_(v) {}                      // NOLINT(runtime/explicit)
  TLogArg(float v) : kind_(Kind::Float), float_(v) {}                       // NOLINT(runtime/explicit)
  TLogArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}          // NOLINT(runtime/explicit)
  TLogArg(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}        // NOLINT(runtime/explicit)

  Kind kind() const { return kind_; }
  long long as_signed() const { return signed_; }
  unsigned long long as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  const std::string& as_text() const { return text_; }

 private:
  Kind kind_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
  double float_ = 0;
  std::string text_;
};

using TLogArgs = std::initializer_list<TLogArg>;

// Formats a C-style format text (%s, %d, ...) with `args`. With no arguments
// the text is returned unchanged (a percent sign stays). A format that does
// not fit its arguments gives the format text followed by the arguments.
// The format must be the program's own text, never outside input.
std::string FormatLogText(const std::string& format, TLogArgs args);

// Writes one line to the file `file_name` and the screen, each filtered by
// its level. Callable from any thread; returns when the line is written.
// Never throws: a line that cannot be written is reported on the screen
// (see WriteLogToFile) and lost.
void WriteLog(const std::string& file_name, const std::string& text, TLogType log_type = ltGeneral);
void WriteLogFmt(const std::string& file_name, const std::string& format, TLogArgs args,
                 TLogType log_type = ltGeneral);
// Writes the line WriteLog(file_name, head + body) would write, without
// joining or copying the two: for a body of any size (an answer of many
// megabytes), which goes to the sinks from where it lies.
void WriteLogWithBody(const std::string& file_name, std::string_view head, std::string_view body,
                      TLogType log_type = ltGeneral);
// The same on the main log.
void WriteMainLog(const std::string& text, TLogType log_type = ltGeneral);
void WriteMainLogFmt(const std::string& format, TLogArgs args, TLogType log_type = ltGeneral);
void WriteMainLogWithBody(std::string_view head, std::string_view body, TLogType log_type = ltGeneral);

// While one lives on a thread, the file lines that thread writes (the
// lines of one request) are gathered and appended file by file, each file's
// lines in one write, when the outermost one ends or at FlushLogLines,
// rather than with a write and a check of the file per line. Every line
// keeps the time it was written at and its place among its file's lines;
// lines reach the file later, never out of order. A line longer than the
// gathering room goes to its file at once (after what was gathered for
// it). Screen lines, and lines of threads without one, are written at once.
class TLogBatch {
 public:
  TLogBatch() noexcept;
  ~TLogBatch();
  TLogBatch(const TLogBatch&) = delete;
  TLogBatch& operator=(const TLogBatch&) = delete;
};
// Writes out what this thread's batch holds; nothing outside a batch. A
// thread calls it before it waits (for a register, for the operator), so
// what it logged is in the files while it waits. Never throws.
void FlushLogLines() noexcept;

// "[YYYY-MM-DD hh:nn:ss.zzz]: text" for the local time of `when`.
std::string FormatLogLine(std::chrono::system_clock::time_point when, const std::string& text);
// "YYYY-MM-DD hh:nn:ss.zzz" for the local time of `when`.
std::string FormatLogTime(std::chrono::system_clock::time_point when);
// The same for a local date-time.
std::string FormatLogLine(TDateTime when, const std::string& text);

// The two sinks, as the writer uses them (the level is checked here). A
// failing append is reported on the screen as an ltError line and the line
// is lost.
void WriteLogToScreen(const std::string& line, TLogType log_type);
void WriteLogToFile(const std::string& file_name, const std::string& line, TLogType log_type);

// How often the log writer opened a file and looked for a day folder on
// disk since the process started (tests and benchmarks).
struct TLogIOCounters {
  uint64_t file_opens = 0;
  uint64_t folder_checks = 0;
  uint64_t file_writes = 0;  // appends to log files (one or more lines each)
};
TLogIOCounters LogIOCounters();

// Creates `path` and its missing parents with mode 0700. Throws
// std::system_error when a folder cannot be created.
void ForceDirectories(const std::string& path);

#endif  // BREVANTO_FOUNDATION_LOGGING_H_
