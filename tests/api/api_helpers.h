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

// A cash sale of `quantity` tea at `price` (whole money units) for register
// `ofd_id`, paid in cash with `taken` (the exact sum when 0).
inline nlohmann::ordered_json TeaSale(uint32_t ofd_id, int price = 100, int quantity = 1, int taken = 0) {
  using json = nlohmann::ordered_json;
  const int sum = price * quantity;
  if (taken == 0) taken = sum;
  return json{{"kkm_ofd_id", ofd_id},
              {"operation", 2},
              {"items", json::array({json{{"type", 1},
                                          {"commodity",
                                           {{"name", "Tea"}, {"section_code", "1"}, {"quantity", quantity},
                                            {"price", price}, {"sum", sum}}}}})},
              {"payments", json::array({json{{"type", 0}, {"sum", taken}}})},
              {"amounts", {{"total", sum}, {"taken", taken}}}};
}

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_API_API_HELPERS_H_
