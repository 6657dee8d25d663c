// An environment variable set (or unset, for a null value) for the lifetime
// of the object, and put back as it was when the object goes.
#ifndef BREVANTO_TESTS_SUPPORT_ENVIRONMENT_SETTING_H_
#define BREVANTO_TESTS_SUPPORT_ENVIRONMENT_SETTING_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace brevanto::test {

class TEnvironmentSetting {
 public:
  TEnvironmentSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~TEnvironmentSetting() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  TEnvironmentSetting(const TEnvironmentSetting&) = delete;
  TEnvironmentSetting& operator=(const TEnvironmentSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_SUPPORT_ENVIRONMENT_SETTING_H_
