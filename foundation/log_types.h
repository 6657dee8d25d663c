// Kinds of log lines and the level filters of the two log sinks.
#ifndef BREVANTO_FOUNDATION_LOG_TYPES_H_
#define BREVANTO_FOUNDATION_LOG_TYPES_H_

#include <cstdint>

// The kind of one line.
enum TLogType : uint8_t { ltGeneral = 0, ltInfo = 1, ltError = 2 };

// A sink's filter. Stored as its ordinal in the configuration file; a value
// other than these three is kept as it is and passes nothing.
enum TLogLevel : uint8_t { llNone = 0, llErrors = 1, llAll = 2 };

// How lines are written: lmStandard writes each line on the calling thread;
// lmStream queues it for the log writer thread.
enum TLogMethod : uint8_t { lmStandard = 0, lmStream = 1 };

// True when a sink at `level` takes a line of kind `type`: llAll takes every
// line, llErrors takes ltGeneral and ltError.
inline bool LogLevelPasses(TLogLevel level, TLogType type) {
  switch (level) {
    case llAll:
      return true;
    case llErrors:
      return type == ltGeneral || type == ltError;
    default:
      return false;
  }
}

#endif  // BREVANTO_FOUNDATION_LOG_TYPES_H_
