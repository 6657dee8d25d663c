#include "foundation/logging.h"

#include <fcntl.h>
#include <pwd.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/args.h>
#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <vector>

#include "foundation/file_identity.h"
#include "foundation/log_mask.h"
#include "foundation/log_queue.h"
#include "foundation/response_codes.h"
#include "foundation/settings.h"

TLogMethod LogMethod = lmStandard;

namespace {

std::mutex g_app_folder_mu;
std::string g_app_folder_cache;  // AppFolderCache

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return ".";
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Today() {
  const std::tm tm = LocalTime(std::chrono::system_clock::now());
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The pieces of one line, written with one call (a short write aside), so
// the line stays whole even when another process appends to the same file.
void WriteAll(int fd, const std::vector<std::string_view>& pieces, const std::string& file_name) {
  if (pieces.size() > IOV_MAX) {
    // More than one call takes (a line that masks hundreds of values).
    std::string joined;
    for (const std::string_view piece : pieces) joined.append(piece);
    WriteAll(fd, {joined}, file_name);
    return;
  }
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write file \"" + file_name + "\"");
    }
    // Past what was written; a short write goes on in the middle of a piece.
    std::size_t done = static_cast<std::size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

std::atomic<uint64_t> g_file_opens{0};
std::atomic<uint64_t> g_folder_checks{0};
std::atomic<uint64_t> g_file_writes{0};

std::string ParentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

// The first second of the local day after the one `now` falls in.
std::time_t NextLocalMidnight(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  return next > now ? next : now + 1;
}

// The log files in use, kept open, each written under its own lock, so
// lines from any thread reach each file whole and in the order they took
// that lock, and a thread writing one register's log never waits for
// another's.
//
// A file is opened on its first line and stays open while its name is in
// use; a caller that moves on to a new name (the next day, a register's new
// log) simply gets the new file. At the first line of a new local day every
// file is let go, so the days gone by hold no descriptors. A file removed
// while open (by hand, by a clean-up) is noticed at the next line and made
// again where it was, folder included, as GetLogFileName and a fresh open
// per line would have done.
class TLogFiles {
 public:
  // Appends the pieces to the file, creating it 0600. Throws
  // std::system_error; the file is then let go, so the next line starts
  // afresh.
  void Append(const std::string& file_name, const std::vector<std::string_view>& pieces) {
    for (bool reopened = false;; reopened = true) {
      const std::shared_ptr<TOpenFile> file = Find(file_name);
      std::lock_guard<std::mutex> write_lock(file->mu);
      brevanto::TFileIdentity identity;
      if (!reopened && (!brevanto::GetFileIdentity(file->fd, &identity) || identity.links == 0)) {
        // Removed since it was opened: opened again, made where it was.
        Forget(file_name, file);
        continue;
      }
      try {
        g_file_writes.fetch_add(1, std::memory_order_relaxed);
        WriteAll(file->fd, pieces, file_name);
      } catch (...) {
        // A file that failed a write is not kept for the next line; the
        // error goes on to the caller.
        Forget(file_name, file);
        throw;
      }
      return;
    }
  }

  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    files_.clear();
  }

 private:
  // Far above the logs written on one day (the main log, the database log,
  // one per register in use); past it every file is let go and opened again
  // on demand rather than running out of descriptors.
  static constexpr std::size_t kMaxOpenFiles = 128;

  // Closed when the last line being written to it is done.
  struct TOpenFile {
    explicit TOpenFile(int descriptor) : fd(descriptor) {}
    ~TOpenFile() { ::close(fd); }
    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    const int fd;
    std::mutex mu;
  };

  static int Open(const std::string& file_name) {
    return ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }

  // The open file of that name, opened (and its folder made) when there is
  // none. Throws std::system_error.
  std::shared_ptr<TOpenFile> Find(const std::string& file_name) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::time_t now = std::time(nullptr);
    if (now >= day_ends_) {
      files_.clear();
      day_ends_ = NextLocalMidnight(now);
    }
    auto it = files_.find(file_name);
    if (it != files_.end()) return it->second;
    if (files_.size() >= kMaxOpenFiles) files_.clear();
    int fd = Open(file_name);
    if (fd < 0 && errno == ENOENT) {
      // The day folder was removed after GetLogFileName made it.
      try {
        ForceDirectories(ParentFolder(file_name));
      } catch (const std::exception&) {
        errno = ENOENT;
      }
      fd = Open(file_name);
    }
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + file_name + "\"");
    }
    g_file_opens.fetch_add(1, std::memory_order_relaxed);
    auto file = std::make_shared<TOpenFile>(fd);
    files_.emplace(file_name, file);
    return file;
  }

  // Lets the file go, unless it was replaced already.
  void Forget(const std::string& file_name, const std::shared_ptr<TOpenFile>& file) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(file_name);
    if (it != files_.end() && it->second == file) files_.erase(it);
  }

  std::mutex mu_;  // guards files_ and day_ends_
  std::unordered_map<std::string, std::shared_ptr<TOpenFile>> files_;
  std::time_t day_ends_ = 0;
};

TLogFiles& LogFiles() {
  // Never destroyed, so that a line written while the process ends (by a
  // thread, by another static object's destructor) still finds it.
  alignas(TLogFiles) static unsigned char storage[sizeof(TLogFiles)];
  static TLogFiles* const files = ::new (static_cast<void*>(storage)) TLogFiles();
  return *files;
}

// The day folder made (or found) last; GetLogFileName checks the disk again
// only for another folder, that is on a new day or for another day's name.
std::mutex g_day_folder_mu;
std::string g_checked_day_folder;

// Makes `folder` unless it is the one checked last.
void EnsureDayFolder(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(g_day_folder_mu);
    if (folder == g_checked_day_folder) return;
  }
  g_folder_checks.fetch_add(1, std::memory_order_relaxed);
  try {
    ForceDirectories(folder);
  } catch (const std::exception&) {
    // The append reports it; the folder is tried again with the next name.
    return;
  }
  std::lock_guard<std::mutex> lock(g_day_folder_mu);
  g_checked_day_folder = folder;
}

void ForgetDayFolder() {
  std::lock_guard<std::mutex> lock(g_day_folder_mu);
  g_checked_day_folder.clear();
}

// The sinks of a line given as pieces (see WriteLogToScreen and
// WriteLogToFile): a line of any length reaches them without being joined.
void WritePiecesToScreen(const std::vector<std::string_view>& pieces, TLogType log_type) {
  if (!LogLevelPasses(FSettings.log_level_to_screen, log_type)) return;
  // One line at a time, whichever thread writes it.
  ::flockfile(stdout);
  for (const std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// The lines a thread's batch gathered (see TLogBatch), file by file in
// the order of each file's first line.
struct TGatheredLines {
  std::string file_name;
  std::string bytes;
};

struct TThreadBatch {
  int depth = 0;
  std::vector<TGatheredLines> files;
  std::size_t bytes = 0;
};

// Past this much, what was gathered is written out: a request that logs a
// lot holds a bounded amount, and a line this long goes straight to its file.
constexpr std::size_t kGatherBytes = 64 * 1024;

thread_local TThreadBatch t_batch;

void ReportFileFailure(const std::string& file_name, const std::exception& e) {
  WriteLogToScreen(fmt::format("WriteLogToFile exception [{}][{}]: {}", GetExceptionClassName(e), file_name,
                               e.what()),
                   ltError);
}

// Writes out every file's gathered lines; a file that fails is reported
// and its lines lost, as a single line's would be.
void WriteGathered(TThreadBatch& batch) noexcept {
  for (TGatheredLines& file : batch.files) {
    if (file.bytes.empty()) continue;
    try {
      LogFiles().Append(file.file_name, {file.bytes});
    } catch (const std::exception& e) {
      try {
        ReportFileFailure(file.file_name, e);
      } catch (...) {
        // Logging never throws.
      }
    }
    file.bytes.clear();
  }
  batch.bytes = 0;
  // A thread that wrote to many files does not keep a buffer for each.
  if (batch.files.size() > 8) batch.files.clear();
}

// Gathers the line for its file when the thread is inside a batch and the
// line fits; false when it is to be written at once.
bool Gather(const std::string& file_name, const std::vector<std::string_view>& pieces) {
  TThreadBatch& batch = t_batch;
  if (batch.depth == 0) return false;
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (size >= kGatherBytes) {
    // Written from where it lies, after the lines gathered before it.
    WriteGathered(batch);
    return false;
  }
  auto it = std::find_if(batch.files.begin(), batch.files.end(),
                         [&](const TGatheredLines& f) { return f.file_name == file_name; });
  if (it == batch.files.end()) {
    batch.files.push_back(TGatheredLines{file_name, std::string()});
    it = batch.files.end() - 1;
  }
  const std::size_t before = it->bytes.size();
  try {
    for (const std::string_view piece : pieces) it->bytes.append(piece);
  } catch (...) {
    it->bytes.resize(before);  // no part of a line is left behind
    throw;
  }
  batch.bytes += size;
  if (batch.bytes >= kGatherBytes) WriteGathered(batch);
  return true;
}

void WritePiecesToFile(const std::string& file_name, const std::vector<std::string_view>& pieces,
                       TLogType log_type) {
  if (!LogLevelPasses(FSettings.log_level_to_file, log_type)) return;
  try {
    std::vector<std::string_view> line;
    line.reserve(pieces.size() + 1);
    line.assign(pieces.begin(), pieces.end());
    line.emplace_back("\r\n", 2);
    if (Gather(file_name, line)) return;
    LogFiles().Append(file_name, line);
  } catch (const std::exception& e) {
    ReportFileFailure(file_name, e);
  }
}

}  // namespace

void ForceDirectories(const std::string& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(ENOTDIR, std::generic_category(), "Cannot create folder \"" + path + "\"");
  }
  if (err == ENOENT) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      ForceDirectories(parent.substr(0, slash));
      if (::mkdir(path.c_str(), 0700) == 0) return;
      err = errno;
      if (err == EEXIST) return;
    }
  }
  throw std::system_error(err, std::generic_category(), "Cannot create folder \"" + path + "\"");
}

std::string GetAppFolder() {
  std::lock_guard<std::mutex> lock(g_app_folder_mu);
  if (g_app_folder_cache.empty()) {
    const std::string folder = JoinPath(HomeFolder(), kAppFolderName);
    try {
      ForceDirectories(folder);
    } catch (const std::exception&) {
      // The log writes report the folder's absence when they fail.
    }
    g_app_folder_cache = folder;
  }
  return g_app_folder_cache;
}

void ResetAppFolderCache() {
  {
    std::lock_guard<std::mutex> lock(g_app_folder_mu);
    g_app_folder_cache.clear();
  }
  // Every log file lies under the folder.
  ForgetDayFolder();
  LogFiles().CloseAll();
}

TLogIOCounters LogIOCounters() {
  return TLogIOCounters{g_file_opens.load(std::memory_order_relaxed), g_folder_checks.load(std::memory_order_relaxed),
                        g_file_writes.load(std::memory_order_relaxed)};
}

TLogBatch::TLogBatch() noexcept { ++t_batch.depth; }

TLogBatch::~TLogBatch() {
  TThreadBatch& batch = t_batch;
  if (--batch.depth == 0) WriteGathered(batch);
}

void FlushLogLines() noexcept { WriteGathered(t_batch); }

namespace {

// Takes group and other access (and the special bits) from one entry. The
// entry is opened without following a link, so a link put in its place
// between listing and change is never followed out of the folder; the root
// itself may be a link the user made. Throws std::system_error.
void RestrictToOwner(const std::string& path, bool follow_link) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ELOOP) return;  // a link: not ours to change
    throw std::system_error(errno, std::generic_category(), "open");
  }
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 07077) != 0) {
    rc = ::fchmod(fd, st.st_mode & 0700);
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "chmod");
}

}  // namespace

void RestrictAppFolderAccess() {
  namespace fs = std::filesystem;
  std::vector<std::string> failures;
  const std::string root = GetAppFolder();
  auto restrict = [&failures](const std::string& path, bool follow_link) {
    try {
      RestrictToOwner(path, follow_link);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("\"{}\": {}", path, e.what()));
    }
  };
  restrict(root, true);
  std::error_code ec;
  // Folders are closed before they are entered, so nothing new can be read
  // from them meanwhile; the iterator does not follow links to folders.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) continue;  // links, sockets, pipes
    restrict(it->path().string(), false);
  }
  if (ec) failures.push_back(fmt::format("\"{}\": {}", root, ec.message()));
  for (const std::string& failure : failures) {
    WriteMainLogFmt("Cannot restrict access to %s", {failure}, ltError);
  }
}

std::string GetLogFileName(const std::string& name, const std::string& day) {
  const std::string d = day.empty() ? Today() : day;
  const std::string folder = JoinPath(JoinPath(GetAppFolder(), "LOGS"), d);
  EnsureDayFolder(folder);
  return JoinPath(folder, d + "_" + name + ".log");
}

std::string GetMainLogFileName() { return GetLogFileName(kMainLogName); }

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  const std::tm tm = LocalTime(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 28);
  line.append("[").append(FormatLogTime(when)).append("]: ").append(text);
  return line;
}

std::string FormatLogLine(TDateTime when, const std::string& text) {
  std::string line = "[" + FormatISODateTime(when) + "]: " + text;
  line[11] = ' ';  // "yyyy-mm-ddThh..." -> "yyyy-mm-dd hh..."
  return line;
}

std::string FormatLogText(const std::string& format, TLogArgs args) {
  if (args.size() == 0) return format;
  fmt::dynamic_format_arg_store<fmt::printf_context> store;
  for (const TLogArg& a : args) {
    switch (a.kind()) {
      case TLogArg::Kind::Signed:
        store.push_back(a.as_signed());
        break;
      case TLogArg::Kind::Unsigned:
        store.push_back(a.as_unsigned());
        break;
      case TLogArg::Kind::Float:
        store.push_back(a.as_float());
        break;
      case TLogArg::Kind::Text:
        store.push_back(std::cref(a.as_text()));
        break;
    }
  }
  try {
    return fmt::vsprintf(fmt::string_view(format), fmt::basic_format_args<fmt::printf_context>(store));
  } catch (const std::exception&) {
    // A wrong format must not lose the line: keep the text and the values.
    std::string out = format;
    for (const TLogArg& a : args) {
      out += " ";
      switch (a.kind()) {
        case TLogArg::Kind::Signed:
          out += std::to_string(a.as_signed());
          break;
        case TLogArg::Kind::Unsigned:
          out += std::to_string(a.as_unsigned());
          break;
        case TLogArg::Kind::Float:
          out += fmt::format("{}", a.as_float());
          break;
        case TLogArg::Kind::Text:
          out += a.as_text();
          break;
      }
    }
    return out;
  }
}

void WriteLogToScreen(const std::string& line, TLogType log_type) {
  WritePiecesToScreen({line}, log_type);
}

void WriteLogToFile(const std::string& file_name, const std::string& line, TLogType log_type) {
  std::vector<std::string_view> pieces{line};
  WritePiecesToFile(file_name, pieces, log_type);
}

namespace {

// False when neither sink would take a line of this type, so the caller can
// skip the formatting, the file name and the write.
bool AnySinkTakes(TLogType log_type) {
  return LogMethod == lmStream || LogLevelPasses(FSettings.log_level_to_screen, log_type) ||
         LogLevelPasses(FSettings.log_level_to_file, log_type);
}

}  // namespace

void WriteLog(const std::string& file_name, const std::string& text, TLogType log_type) {
  WriteLogWithBody(file_name, std::string_view(), text, log_type);
}

void WriteLogWithBody(const std::string& file_name, std::string_view head, std::string_view body,
                      TLogType log_type) {
  const auto now = std::chrono::system_clock::now();
  // A line that cannot be written is lost, never the caller's work.
  try {
    if (LogMethod == lmStream) {
      std::string text;
      text.reserve(head.size() + body.size());
      text.append(head).append(body);
      QueueLogRecord(log_type, now, file_name, MaskLogSecrets(text));
      return;
    }
    if (!AnySinkTakes(log_type)) return;
    // The line is the time stamp and the masked text, handed to the sinks
    // as views of the caller's text: a body of many megabytes is read once,
    // by the masking, and copied only by the system into the file.
    const std::string stamp = "[" + FormatLogTime(now) + "]: ";
    std::vector<std::string_view> pieces{stamp};
    MaskLogSecrets(head, body, pieces);
    WritePiecesToScreen(pieces, log_type);
    WritePiecesToFile(file_name, pieces, log_type);
  } catch (...) {
    // Logging never throws: it runs in destructors, catch blocks and
    // thread bodies, where an exception would end the process.
  }
}

void WriteLogFmt(const std::string& file_name, const std::string& format, TLogArgs args, TLogType log_type) {
  try {
    if (!AnySinkTakes(log_type)) return;
    WriteLog(file_name, FormatLogText(format, args), log_type);
  } catch (...) {
    // Logging never throws (see WriteLogWithBody).
  }
}

void WriteMainLog(const std::string& text, TLogType log_type) {
  try {
    if (!AnySinkTakes(log_type)) return;
    WriteLog(GetMainLogFileName(), text, log_type);
  } catch (...) {
    // Logging never throws (see WriteLogWithBody).
  }
}

void WriteMainLogWithBody(std::string_view head, std::string_view body, TLogType log_type) {
  try {
    if (!AnySinkTakes(log_type)) return;
    WriteLogWithBody(GetMainLogFileName(), head, body, log_type);
  } catch (...) {
    // Logging never throws (see WriteLogWithBody).
  }
}

void WriteMainLogFmt(const std::string& format, TLogArgs args, TLogType log_type) {
  try {
    if (!AnySinkTakes(log_type)) return;
    WriteLog(GetMainLogFileName(), FormatLogText(format, args), log_type);
  } catch (...) {
    // Logging never throws (see WriteLogWithBody).
  }
}
