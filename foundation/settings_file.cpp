// Reading and writing Brevanto.conf.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/logging.h"
#include "foundation/response_codes.h"
#include "foundation/settings.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path + "\"");
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read file \"" + path + "\"");
  return ss.str();
}

void WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes `data` to a new temporary file beside `path` (mode 0600), flushes it
// to disk and renames it over `path`, so a reader never sees half a file and
// a failure leaves the old file whole.
void ReplaceFile(const std::string& path, const std::string& data) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // creates the file 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
  const std::string tmp = name.data();
  try {
    WriteAll(fd, data);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      throw std::system_error(errno, std::generic_category(), "close");
    }
  } catch (...) {
    // No half-written temporary file is left behind; the error goes on.
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename");
  }
}

// The file a write to `path` would land in: `path` itself, or, when it is a
// symbolic link, the end of its chain of links (a relative link text counts
// from the link's own folder). The end need not exist yet. Renaming over a
// link would put a plain file in its place and cut it off from what it
// shared.
std::string FollowLinks(std::string path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink");
    // A link changed under us to a longer text: read it again.
    if (static_cast<std::size_t>(n) >= text.size()) continue;
    const std::string target(text.data(), static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  throw std::system_error(ELOOP, std::generic_category(), "Too many links in \"" + path + "\"");
}

}  // namespace

std::string SettingsToText(const TSettings& settings) { return ToJSONText(settings, /*ident=*/true); }

TSettings SettingsFromText(const std::string& text) {
  std::string_view body(text);
  // A byte-order mark is no part of the JSON text.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return RecordFromJSONText<TSettings>(body);
}

void LoadSettings() {
  try {
    FSettings = SettingsFromText(ReadWholeFile(ConfigFileName));
  } catch (const std::exception& e) {
    FSettings = DefaultSettings();
    WriteMainLogFmt("Load settings exception: [%s] %s", {GetExceptionClassName(e), std::string(e.what())},
                    ltError);
  }
}

void SaveSettings() {
  try {
    ReplaceFile(FollowLinks(ConfigFileName), SettingsToText(FSettings));
  } catch (const std::exception&) {
    // The settings in memory stay in force; nothing is logged.
  }
}
