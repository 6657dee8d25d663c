/*
 * Tracks, per thread, whether the current request body came from a query string, and turns JSON
 * parse and conversion errors into HTTP 400 responses. TQueryBodyScope sets the flag and
 * RequestBodyReadContext reads it.
 */
#include "service/request_reading.h"

#include "service/uBrevanto.h"

namespace {

// Per-thread flag; false unless a scope sets it.
thread_local bool tBodyFromQuery = false;

}  // namespace

// Keeps the previous value so that nested scopes restore the outer one on exit.
TQueryBodyScope::TQueryBodyScope(bool from_query) : previous_(tBodyFromQuery) { tBodyFromQuery = from_query; }

TQueryBodyScope::~TQueryBodyScope() { tBodyFromQuery = previous_; }

TJSONReadContext RequestBodyReadContext() {
  TJSONReadContext ctx;
  ctx.query_texts = tBodyFromQuery;
  return ctx;
}

uint8_t UnreadableBodyCode(const EJSONError& error) {
  const auto* convert = dynamic_cast<const EJSONConvertError*>(&error);
  // Only an out-of-range conversion maps to rcInvalidFields. Parse errors and wrong-kind errors
  // map to rcSourceObjectDeserializationError.
  return convert != nullptr && convert->out_of_range() ? rcInvalidFields : rcSourceObjectDeserializationError;
}

void RefuseUnreadableBody(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const EJSONError& error) {
  TBrevantoProcessor::SendResponseMessage(EventTimeStamp, AResponse, UnreadableBodyCode(error), error.what(), 400);
}

bool ParseRequestBody(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const std::string& body,
                      TJSONValue& tree) {
  try {
    TJSONValue parsed = ParseJSON(body);
    if (!parsed.is_object()) {
      // An array or number body fails here. tree is assigned only on success.
      throw EJSONConvertError(std::string("JSON object expected but ") + JSONKindName(parsed) + " found");
    }
    tree = std::move(parsed);
    return true;
  } catch (const EJSONError& e) {
    RefuseUnreadableBody(EventTimeStamp, AResponse, e);
    return false;
  }
}
