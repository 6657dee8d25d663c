// The error text that encoding or decoding a message raises, for tests that
// check which message a failure names.
#pragma once

#include <string>
#include <string_view>

#include "protocol/proto_codec.h"
#include "tests/unit/protocol/hex.h"

namespace prototest {

template <class M>
std::string SaveError(const M& m) {
  try {
    m.SaveToString();
  } catch (const proto::EStreamError& e) {
    return e.what();
  } catch (const proto::EPBInputException& e) {
    return e.what();
  }
  return "no error";
}

// Decodes `hex` into `m` and answers the error text, or "no error".
template <class M>
std::string LoadError(M& m, std::string_view hex) {
  try {
    m.LoadFromString(Bytes(hex));
  } catch (const proto::EStreamError& e) {
    return e.what();
  } catch (const proto::EPBInputException& e) {
    return e.what();
  }
  return "no error";
}

template <class M>
std::string LoadError(std::string_view hex) {
  M m;
  return LoadError(m, hex);
}

inline std::string SavingText(const char* cls) {
  return std::string("Saving ") + cls + ": not all required fields have been set";
}
inline std::string LoadingText(const char* cls) {
  return std::string("Loading ") + cls + ": not all required fields have been loaded";
}

}  // namespace prototest
