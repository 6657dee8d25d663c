/*
 * Makes a unique folder with mkdtemp under the system temporary directory and points HOME at it.
 * The destructor restores the old state using error_code overloads, so cleanup reports failures
 * through ec instead of throwing.
 */
#include "tests/support/temp_home.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "foundation/logging.h"

TTempHome::TTempHome(bool chdir_into) {
  std::string pattern = (std::filesystem::temp_directory_path() / "brevanto-home-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  const char* home = std::getenv("HOME");
  // Kept apart from old_home_ so that a HOME which was unset is unset again, rather than set to an
  // empty value.
  had_home_ = home != nullptr;
  if (home != nullptr) old_home_ = home;
  ::setenv("HOME", path_.c_str(), 1);
  if (chdir_into) {
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
  ResetAppFolderCache();
}

TTempHome::~TTempHome() {
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_, ec);
  ResetAppFolderCache();
  std::filesystem::remove_all(path_, ec);
}

std::string TTempHome::app_folder() const { return path_ + "/" + kAppFolderName; }
