// Outbound HTTP JSON request: one object per request, sent once, answering
// with the status and the body. Built on libcurl.
//
//   TCustomHTTPRequest r("https://host/api", THTTPRequestMethod::Post);
//   r.Params.AddOrSetValue("id", 5);
//   TCustomHTTPResponse a = r.Send();
//
// A POST carries Params as an indented JSON object; a GET appends them to
// the URL's query, names and values percent-encoded. Both send
// "Content-Type" and "Accept" as "application/json", then the entries of
// Headers (an entry of the same name replaces those two).
//
// HTTPS peers must present a certificate that the system trusts for the
// host name, over TLS 1.2 or later; anything else fails the request.
// Failures (no connection, time-out, refused certificate, bad input) raise
// EHTTPRequestError. The proxy password is never written to JSON.
#ifndef BREVANTO_FOUNDATION_HTTP_JSON_REQUEST_H_
#define BREVANTO_FOUNDATION_HTTP_JSON_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_fields.h"
#include "foundation/json_value.h"

enum class THTTPRequestMethod : uint8_t { Get, Post };

// A dictionary that keeps its keys in insertion order (so a request's
// headers and parameters go out in the order they were set). Keys are
// compared exactly.
template <class V>
class TOrderedDictionary {
 public:
  using TEntry = std::pair<std::string, V>;

  // Sets the value of Key, adding the key at the end when it is new.
  void AddOrSetValue(const std::string& Key, V Value) {
    for (auto& e : entries_) {
      if (e.first == Key) {
        e.second = std::move(Value);
        return;
      }
    }
    entries_.emplace_back(Key, std::move(Value));
  }
  bool ContainsKey(const std::string& Key) const { return Find(Key) != nullptr; }
  // The value of Key, or nullptr.
  const V* Find(const std::string& Key) const {
    for (const auto& e : entries_) {
      if (e.first == Key) return &e.second;
    }
    return nullptr;
  }
  void Remove(const std::string& Key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == Key) {
        entries_.erase(it);
        return;
      }
    }
  }
  void Clear() { entries_.clear(); }
  size_t Count() const { return entries_.size(); }
  typename std::vector<TEntry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<TEntry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<TEntry> entries_;
};

// Header name -> value.
using THTTPHeaders = TOrderedDictionary<std::string>;
// Parameter name -> value: null, a Boolean, a number or a string (an array
// or object value is sent as its compact JSON text in a query).
using THTTPParams = TOrderedDictionary<TJSONValue>;

// JSON form of the dictionaries: an object of their entries.
void WriteJSONValue(TJSONWriter& w, const THTTPHeaders& value);
void ReadJSONValue(const TJSONValue& node, THTTPHeaders& value,
                   const TJSONReadContext& ctx);
void WriteJSONValue(TJSONWriter& w, const THTTPParams& value);
void ReadJSONValue(const TJSONValue& node, THTTPParams& value,
                   const TJSONReadContext& ctx);

struct TProxy {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;  // read from JSON, never written to it

  BREVANTO_JSON_FIELDS {
    v("host", s.host);
    v("port", s.port);
    v("username", s.username);
    // The password stays out of every JSON text (the JSON forms end up in
    // logs and answers). Reading still takes it, so a configured proxy can
    // be loaded from JSON.
    ReadOnlyPassword(s, v);
  }

 private:
  template <class Self, class Visitor>
  static void ReadOnlyPassword(Self& s, Visitor& v) {
    if constexpr (!std::is_const_v<Self>) v("password", s.password);
  }
};

struct TCustomHTTPResponse {
  int32_t status_code = 0;    // the HTTP status
  std::string status_text;    // the reason phrase ("" over HTTP/2)
  std::string response_body;  // the body as UTF-8 (bad sequences as U+FFFD)
};

// Called as the body arrives: the announced length (-1 when unknown) and
// the bytes read so far. Setting Abort stops the transfer; Send then raises
// EHTTPRequestError of kind Aborted.
using THTTPReceiveDataCallback =
    std::function<void(int64_t ContentLength, int64_t ReadCount, bool& Abort)>;

class EHTTPRequestError : public std::runtime_error {
 public:
  enum class TKind {
    InvalidRequest,  // bad URL, header or parameter; nothing was sent
    Connection,      // the peer (or proxy) could not be reached
    Timeout,         // connection or response time-out
    TLS,             // handshake failed or the certificate was refused
    Aborted,         // the receive-data callback asked to stop
    Transfer,        // any other failure while talking to the peer
  };
  EHTTPRequestError(TKind Kind, const std::string& Message)
      : std::runtime_error(Message), kind_(Kind) {}
  TKind Kind() const noexcept { return kind_; }

 private:
  TKind kind_;
};

class TCustomHTTPRequest {
 public:
  // Both time-outs 60000 ms, no proxy, no headers, no parameters.
  TCustomHTTPRequest(std::string URL, THTTPRequestMethod Method);

  THTTPHeaders Headers;
  THTTPRequestMethod Method;
  std::string URL;
  THTTPParams Params;
  // Milliseconds to establish the connection (TLS handshake included), and
  // the longest wait for the peer once connected (no byte moving either
  // way). A value of 0 or less means the default of 60000.
  int32_t ConnectionTimeout = 60000;
  int32_t ResponseTimeout = 60000;
  TProxy Proxy;
  bool UseProxy = false;

  // Sends the request; a non-empty URL argument replaces URL first. The
  // request stays usable (FreeOnFinish is accepted and not acted on: the
  // caller owns this object).
  TCustomHTTPResponse Send(const std::string& URL = std::string(),
                           const THTTPReceiveDataCallback& OnReceiveData = {},
                           bool FreeOnFinish = false);

  // Sends Request with its stored URL and puts the answer in Response. When
  // FreeOnFinish is set the request is destroyed afterwards, whether the
  // send succeeded or raised.
  static void Send(std::unique_ptr<TCustomHTTPRequest>& Request,
                   TCustomHTTPResponse& Response,
                   const THTTPReceiveDataCallback& OnReceiveData = {},
                   bool FreeOnFinish = false);

  // The body a POST carries: Params as an indented JSON object.
  std::string GetPostBody() const;
  // The URL a GET asks for: URL with Params appended to the query.
  std::string GetURL() const;

  // JSON form: the fields above in that order (the proxy without its
  // password).
  BREVANTO_JSON_OPERATIONS

  BREVANTO_JSON_FIELDS {
    v("Headers", s.Headers);
    v("Method", s.Method);
    v("URL", s.URL);
    v("Params", s.Params);
    v("ConnectionTimeout", s.ConnectionTimeout);
    v("ResponseTimeout", s.ResponseTimeout);
    v("Proxy", s.Proxy);
    v("UseProxy", s.UseProxy);
  }
};

// A device by name and address, with its JSON form.
class TDeviceInfo {
 public:
  std::string Name;
  std::string Address;

  BREVANTO_JSON_OPERATIONS

  BREVANTO_JSON_FIELDS {
    v("Name", s.Name);
    v("Address", s.Address);
  }
};

// Where server certificates are checked against: empty (the default) means
// the system's trust store. Tests point it at their own authority's PEM file.
void SetHTTPRequestCAFile(const std::string& Path);

#endif  // BREVANTO_FOUNDATION_HTTP_JSON_REQUEST_H_
