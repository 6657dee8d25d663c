#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/response_codes.h"
#include "foundation/settings.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void LoadSettings() {
  try {
    const auto j = nlohmann::ordered_json::parse(ReadWholeFile(ConfigFileName));
    TSettings s;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "http_port") s.http_port = it.value().get<uint16_t>();
      if (it.key() == "log_level_to_file") s.log_level_to_file = static_cast<TLogLevel>(it.value().get<int>());
      if (it.key() == "log_level_to_screen") s.log_level_to_screen = static_cast<TLogLevel>(it.value().get<int>());
    }
    FSettings = s;
  } catch (const std::exception& e) {
    FSettings = DefaultSettings();
    WriteMainLogFmt("Load settings exception: [%s] %s", {GetExceptionClassName(e), std::string(e.what())}, ltError);
  }
}

void SaveSettings() {}
