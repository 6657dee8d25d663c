// Sets the process time zone for the life of a test and restores it after.
// POSIX zone strings ("XYZ-3" is UTC+3 without daylight saving) need no
// zone database.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class TZGuard {
 public:
  explicit TZGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TZGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TZGuard(const TZGuard&) = delete;
  TZGuard& operator=(const TZGuard&) = delete;

 private:
  std::optional<std::string> old_;
};
