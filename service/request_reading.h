// Small helpers shared by the register operations of the API.
#ifndef BREVANTO_SERVICE_REQUEST_READING_H_
#define BREVANTO_SERVICE_REQUEST_READING_H_

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "service/http_server.h"

// Marks the request this thread serves, for the life of the object, as one
// whose body the front end made from a query string, where every value is a
// text. Operations run on the thread of their request, so the mark reaches
// them without travelling through their arguments.
class TQueryBodyScope {
 public:
  explicit TQueryBodyScope(bool from_query);
  ~TQueryBodyScope();
  TQueryBodyScope(const TQueryBodyScope&) = delete;
  TQueryBodyScope& operator=(const TQueryBodyScope&) = delete;

 private:
  bool previous_;
};

// How the body of the request this thread serves is read: a body made from
// a query string may give numbers and Booleans as texts (TJSONReadContext).
TJSONReadContext RequestBodyReadContext();

// Answers a body that cannot be read, with HTTP 400:
// rcSourceObjectDeserializationError for a body that is no JSON object or
// holds a value of the wrong kind, rcInvalidFields for a number that does
// not fit its member. The envelope's "message" says where: the parser's
// position, or the member.
void RefuseUnreadableBody(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const EJSONError& error);
// The code RefuseUnreadableBody answers for `error`.
uint8_t UnreadableBodyCode(const EJSONError& error);

// Parses the body of an operation that reads a request record. A body that
// is no JSON object carries no PIN, so it is refused here, ahead of the role
// check, whose "invalid_access_code" would hide the cause. False when
// refused.
bool ParseRequestBody(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const std::string& body,
                      TJSONValue& tree);

// Reads the parsed body as the request record. A body that cannot be read
// is refused (RefuseUnreadableBody) and false returned: it never becomes a
// zero record, whose register id or report type the client did not send.
template <class R>
bool ReadRequestRecord(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const TJSONValue& tree,
                       R& record) {
  try {
    R read{};
    FromJSONTree(tree, read, RequestBodyReadContext());
    record = std::move(read);
    return true;
  } catch (const EJSONError& e) {
    RefuseUnreadableBody(EventTimeStamp, AResponse, e);
    return false;
  }
}

// A register result that completed the operation: accepted by the operator,
// or completed offline after a link failure (rcConnectionError), an answer
// that could not be read (rcProtobufDeserializationError) or a refused token
// (rcInvalidToken). Each of these journals the document and moves the
// counters: the client must see it done, or it is rung twice.
inline bool IsCompletedResult(uint8_t code) {
  return code == rcOk || code == rcConnectionError || code == rcProtobufDeserializationError ||
         code == rcInvalidToken;
}
// An operator answer (or offline completion) that carries the document.
inline bool IsAcceptedOFDResult(uint8_t code) { return code == ofdOk || code == ofdInvalidToken; }

#endif  // BREVANTO_SERVICE_REQUEST_READING_H_
