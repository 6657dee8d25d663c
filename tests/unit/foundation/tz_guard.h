// Sets the process time zone for the life of a test and restores it after.
// POSIX zone strings ("XYZ-3" is UTC+3 without daylight saving) need no
// zone database.
#pragma once

#include <ctime>
#include <optional>

#include "tests/support/environment_setting.h"

class TZGuard {
 public:
  explicit TZGuard(const char* tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
  ~TZGuard() {
    tz_.reset();  // TZ as it was, before the library reads it again
    tzset();
  }
  TZGuard(const TZGuard&) = delete;
  TZGuard& operator=(const TZGuard&) = delete;

 private:
  std::optional<brevanto::test::TEnvironmentSetting> tz_;
};
