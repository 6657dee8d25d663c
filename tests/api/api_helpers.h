// Calls of the service's API for tests, and a parsed envelope.
#ifndef BREVANTO_TESTS_API_API_HELPERS_H_
#define BREVANTO_TESTS_API_API_HELPERS_H_

#include <nlohmann/json.hpp>

#include <cstdint>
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

// A cash sale of one item at 100.00, paid exactly, for register `ofd_id`.
inline nlohmann::ordered_json TeaSale(uint32_t ofd_id) {
  using json = nlohmann::ordered_json;
  return json{{"kkm_ofd_id", ofd_id},
              {"operation", 2},
              {"items", json::array({json{{"type", 1},
                                          {"commodity",
                                           {{"name", "Tea"}, {"section_code", "1"}, {"quantity", 1},
                                            {"price", 100}, {"sum", 100}}}}})},
              {"payments", json::array({json{{"type", 0}, {"sum", 100}}})},
              {"amounts", {{"total", 100}, {"taken", 100}}}};
}

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_API_API_HELPERS_H_
