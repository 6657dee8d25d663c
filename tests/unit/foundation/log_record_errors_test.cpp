// The log writer drops an entry it cannot read by catching the standard
// exceptions: every malformed entry must raise one of them, not something
// that would end the writer thread.
#include "foundation/log_queue.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

TEST(LogRecordErrors, MalformedEntriesRaiseStandardExceptions) {
  const char* const entries[] = {
      "",
      "not json",
      "[1,2]",
      "{\"LogType\":\"two\"}",
      "{\"LogType\":2,\"FileName\":[],\"Data\":\"a\"}",
      "{\"LogType\":2,\"Data\":\"cut off",
  };
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    EXPECT_THROW(ParseLogRecord(entry), std::exception);
  }
}
