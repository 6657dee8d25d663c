// The configuration file Brevanto.conf and the instance's identity.
#ifndef BREVANTO_FOUNDATION_SETTINGS_H_
#define BREVANTO_FOUNDATION_SETTINGS_H_

#include <cstdint>
#include <string>

#include "foundation/json_fields.h"
#include "foundation/log_types.h"

// The content of Brevanto.conf. A new record is all zeros: a key missing
// from a readable file leaves its field 0.
struct TSettings {
  uint16_t http_port = 0;
  TLogLevel log_level_to_file = llNone;
  TLogLevel log_level_to_screen = llNone;

  BREVANTO_JSON_FIELDS {
    v("http_port", s.http_port);
    v("log_level_to_file", s.log_level_to_file);
    v("log_level_to_screen", s.log_level_to_screen);
  }
};

// The settings used when the file cannot be read: 8080, llAll, llErrors.
TSettings DefaultSettings();

// The settings in force. Holds the defaults until LoadSettings runs; set
// during the foundation start-up, read-only afterwards.
extern TSettings FSettings;
// Full path of the configuration file.
extern std::string ConfigFileName;
// The instance id: 32 upper-case hexadecimal digits.
extern std::string FGUID;
// The host's local IPv4 address as text.
extern std::string FHostIP;

// Fills FSettings from ConfigFileName. A readable JSON file sets the keys it
// holds and leaves the others 0; a missing, unreadable or malformed file
// gives the defaults and an ltError line "Load settings exception: [%s] %s"
// in the main log. Never throws.
void LoadSettings();
// Writes FSettings to ConfigFileName in the indented layout (UTF-8, no
// byte-order mark, mode 0600) through a temporary file that is renamed over
// it. When ConfigFileName is a symbolic link, the link stays and the file at
// the end of its chain is replaced that way, in its own folder. A failure is
// swallowed without a log line. Never throws.
void SaveSettings();

// The text SaveSettings writes for `settings`: the indented layout.
std::string SettingsToText(const TSettings& settings);
// Reads settings text into a zeroed record; throws on malformed text or
// values that do not fit.
TSettings SettingsFromText(const std::string& text);

#endif  // BREVANTO_FOUNDATION_SETTINGS_H_
