/*
 * Builds the defaults record and defines the settings globals, which start at those defaults.
 */
#include "foundation/settings.h"

TSettings DefaultSettings() {
  TSettings s;
  s.http_port = 8080;
  s.log_level_to_file = llAll;
  s.log_level_to_screen = llErrors;
  return s;
}

TSettings FSettings = DefaultSettings();
std::string ConfigFileName;
std::string FGUID;
std::string FHostIP;
