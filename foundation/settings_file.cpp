// Reading and writing Brevanto.conf.
#include <fcntl.h>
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
    ReplaceFile(ConfigFileName, SettingsToText(FSettings));
  } catch (...) {
    // The settings in memory stay in force; nothing is logged.
  }
}
