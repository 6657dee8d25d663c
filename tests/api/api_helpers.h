// Calls of the service's API for tests, and a parsed envelope.
#ifndef BREVANTO_TESTS_API_API_HELPERS_H_
#define BREVANTO_TESTS_API_API_HELPERS_H_

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/raw_http_client.h"

namespace brevanto::test {

struct ApiAnswer {
  RawHttpAnswer http;
  nlohmann::ordered_json envelope;  // null when the body is no JSON
  int code() const { return envelope.is_object() ? envelope.value("response_code", -1) : -1; }
  const nlohmann::ordered_json& data() const { return envelope.at("response_data"); }
};

inline ApiAnswer CallApi(uint16_t port, const std::string& operation, const std::string& body) {
  ApiAnswer a;
  a.http = HttpRequest(port, "POST", "/" + operation, body, {"Content-Type: application/json"});
  try {
    a.envelope = nlohmann::ordered_json::parse(a.http.body);
  } catch (...) {
  }
  return a;
}

// {"pin":"<pin>"} merged with `extra` (an object).
inline std::string WithPin(const std::string& pin, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["pin"] = pin;
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body.dump();
}

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_API_API_HELPERS_H_
