#include "foundation/http_json_request.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "foundation/helpers.h"
#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/utf8.h"

namespace {

constexpr int32_t kDefaultTimeoutMs = 60000;

std::mutex g_ca_mutex;
std::string g_ca_file;

// libcurl's global set-up is not thread-safe; do it once, whoever sends first.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// RFC 9110 token characters: what a header name may hold.
bool IsTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  for (const char* p = "()<>@,;:\\\"/[]?={}"; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return false;
  }
  return true;
}

void CheckHeader(const std::string& Name, const std::string& Value) {
  if (Name.empty()) {
    throw EHTTPRequestError(EHTTPRequestError::TKind::InvalidRequest,
                            "HTTP header name is empty");
  }
  for (char c : Name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      throw EHTTPRequestError(EHTTPRequestError::TKind::InvalidRequest,
                              "HTTP header name is not a token: " + Name);
    }
  }
  // A line break in a value would start a header (or a request) of its own.
  for (char c : Value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      throw EHTTPRequestError(
          EHTTPRequestError::TKind::InvalidRequest,
          "HTTP header value holds a line break or NUL: " + Name);
    }
  }
}

// Percent-encoding of a query name or value: the unreserved characters stay,
// every other byte becomes %XX.
std::string PercentEncode(std::string_view Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size() * 3);
  for (char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A parameter value as query text.
std::string ParamText(const TJSONValue& Value) {
  switch (Value.type()) {
    case TJSONValue::value_t::null:
    case TJSONValue::value_t::discarded:
      return std::string();
    case TJSONValue::value_t::string:
      return Value.get_ref<const std::string&>();
    case TJSONValue::value_t::boolean:
      return Value.get<bool>() ? "true" : "false";
    case TJSONValue::value_t::number_integer:
      return std::to_string(Value.get<int64_t>());
    case TJSONValue::value_t::number_unsigned:
      return std::to_string(Value.get<uint64_t>());
    case TJSONValue::value_t::number_float:
      return FormatJSONFloat(Value.get<double>());
    case TJSONValue::value_t::object:
    case TJSONValue::value_t::array:
    case TJSONValue::value_t::binary:
      break;
  }
  return WriteJSON(Value, false);
}

// The bytes as UTF-8 text: every byte that does not belong to a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included)
// becomes U+FFFD.
std::string DecodeUTF8(const std::string& Bytes) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(Bytes.size());
  const size_t n = Bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(Bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    unsigned cp = 0;  // not needed: a well-formed sequence is copied as it is
    const size_t len = DecodeUTF8Sequence(Bytes, i, &cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(Bytes, i, len);
    i += len;
  }
  return out;
}

int32_t EffectiveTimeout(int32_t Ms) { return Ms > 0 ? Ms : kDefaultTimeoutMs; }

// State of one transfer, shared with the libcurl callbacks. The callbacks
// run inside curl_easy_perform on the calling thread; no exception may
// cross libcurl, so they park one here and Send rethrows it.
struct TTransfer {
  CURL* Handle = nullptr;
  const THTTPReceiveDataCallback* OnReceiveData = nullptr;
  std::string Body;
  std::string StatusText;
  int64_t ReadCount = 0;
  bool Aborted = false;
  bool ResponseTimedOut = false;
  std::exception_ptr CallbackError;
  // Response time-out: the clock restarts whenever a byte moves either way
  // and is held at zero until the connection stands.
  std::chrono::milliseconds ResponseTimeout{kDefaultTimeoutMs};
  std::chrono::steady_clock::time_point LastActivity;
  curl_off_t LastDown = 0;
  curl_off_t LastUp = 0;
};

size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t bytes = Size * Count;
  try {
    t->Body.append(Data, bytes);
    t->ReadCount += static_cast<int64_t>(bytes);
    if (t->OnReceiveData != nullptr && *t->OnReceiveData) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                            &length) != CURLE_OK) {
        length = -1;
      }
      bool abort = false;
      (*t->OnReceiveData)(static_cast<int64_t>(length), t->ReadCount, abort);
      if (abort) {
        t->Aborted = true;
        return 0;  // any count but `bytes` stops the transfer
      }
    }
  } catch (...) {
    // Nothing may unwind through libcurl: the error is kept, the transfer
    // stopped, and Execute raises it again once curl has returned.
    t->CallbackError = std::current_exception();
    return 0;
  }
  return bytes;
}

// Keeps the reason phrase of the last status line: interim answers (100
// Continue) and a proxy's CONNECT answer come before the final one.
size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const size_t bytes = Size * Count;
  try {
    std::string_view line(Data, bytes);
    if (line.substr(0, 5) == "HTTP/") {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
      }
      // "HTTP/1.1 200 OK": the phrase follows the second space; HTTP/2
      // status lines have none.
      const size_t sp1 = line.find(' ');
      const size_t sp2 =
          sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      t->StatusText = sp2 == std::string_view::npos
                          ? std::string()
                          : std::string(line.substr(sp2 + 1));
    }
  } catch (...) {
    // As in OnBody: kept and raised again once curl has returned.
    t->CallbackError = std::current_exception();
    return 0;
  }
  return bytes;
}

int OnProgress(void* User, curl_off_t, curl_off_t DownNow, curl_off_t,
               curl_off_t UpNow) {
  auto* t = static_cast<TTransfer*>(User);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  if (curl_easy_getinfo(t->Handle, CURLINFO_CONNECT_TIME_T, &connected) !=
          CURLE_OK ||
      connected == 0 || DownNow != t->LastDown || UpNow != t->LastUp) {
    t->LastDown = DownNow;
    t->LastUp = UpNow;
    t->LastActivity = now;
    return 0;
  }
  if (now - t->LastActivity > t->ResponseTimeout) {
    t->ResponseTimedOut = true;
    return 1;  // abort the transfer
  }
  return 0;
}

EHTTPRequestError::TKind KindOf(CURLcode Code) {
  using K = EHTTPRequestError::TKind;
  switch (Code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return K::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return K::Connection;
    case CURLE_OPERATION_TIMEDOUT:
      return K::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return K::TLS;
    default:
      return K::Transfer;
  }
}

// Sets a libcurl option and turns a refusal into an error (an option is
// refused for an unknown value or when memory runs out).
template <class T>
void SetOption(CURL* Handle, CURLoption Option, T Value) {
  const CURLcode rc = curl_easy_setopt(Handle, Option, Value);
  if (rc != CURLE_OK) {
    throw EHTTPRequestError(KindOf(rc) == EHTTPRequestError::TKind::Transfer
                                ? EHTTPRequestError::TKind::InvalidRequest
                                : KindOf(rc),
                            std::string("HTTP request failed: ") +
                                curl_easy_strerror(rc));
  }
}

void AppendHeader(curl_slist*& List, const std::string& Line) {
  curl_slist* next = curl_slist_append(List, Line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  List = next;
}

}  // namespace

void SetHTTPRequestCAFile(const std::string& Path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_ca_file = Path;
}

// ---- Dictionaries as JSON -------------------------------------------------

namespace {

// The dictionaries hold texts (THTTPHeaders) or JSON values (THTTPParams).
template <class V>
void WriteDictionary(TJSONWriter& w, const TOrderedDictionary<V>& value) {
  w.BeginObject();
  for (const auto& e : value) {
    w.Key(e.first);
    if constexpr (std::is_same_v<V, std::string>) {
      w.String(e.second);
    } else {
      w.Value(e.second);
    }
  }
  w.EndObject();
}

// Null empties the dictionary; `name` is the member it is read for.
template <class V>
void ReadDictionary(const TJSONValue& node, TOrderedDictionary<V>& value, const char* name) {
  if (node.is_null()) {
    value.Clear();
    return;
  }
  if (!node.is_object()) {
    ThrowJSONConvertError(name, std::string("object expected but ") + JSONKindName(node) + " found");
  }
  for (const auto& item : node.items()) {
    if constexpr (std::is_same_v<V, std::string>) {
      value.AddOrSetValue(item.key(), JSONToString(item.value(), item.key()));
    } else {
      value.AddOrSetValue(item.key(), item.value());
    }
  }
}

}  // namespace

void WriteJSONValue(TJSONWriter& w, const THTTPHeaders& value) { WriteDictionary(w, value); }

void ReadJSONValue(const TJSONValue& node, THTTPHeaders& value, const TJSONReadContext&) {
  ReadDictionary(node, value, "Headers");
}

void WriteJSONValue(TJSONWriter& w, const THTTPParams& value) { WriteDictionary(w, value); }

void ReadJSONValue(const TJSONValue& node, THTTPParams& value, const TJSONReadContext&) {
  ReadDictionary(node, value, "Params");
}

// ---- TCustomHTTPRequest ---------------------------------------------------

TCustomHTTPRequest::TCustomHTTPRequest(std::string aURL,
                                       THTTPRequestMethod aMethod)
    : Method(aMethod), URL(std::move(aURL)) {}

std::string TCustomHTTPRequest::GetPostBody() const {
  TJSONValue body = TJSONValue::object();
  for (const auto& e : Params) body[e.first] = e.second;
  return WriteJSON(body, true);
}

std::string TCustomHTTPRequest::GetURL() const {
  if (Params.Count() == 0) return URL;
  std::string base = URL;
  std::string fragment;
  const size_t hash = base.find('#');
  if (hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  bool first = true;
  for (const auto& e : Params) {
    if (!first) base += '&';
    first = false;
    base += PercentEncode(e.first);
    base += '=';
    base += PercentEncode(ParamText(e.second));
  }
  return base + fragment;
}

TCustomHTTPResponse TCustomHTTPRequest::Send(
    const std::string& aURL, const THTTPReceiveDataCallback& OnReceiveData,
    bool /*FreeOnFinish*/) {
  if (!aURL.empty()) URL = aURL;
  InitCurl();

  for (const auto& h : Headers) CheckHeader(h.first, h.second);
  if (UseProxy && Proxy.host.empty()) {
    throw EHTTPRequestError(EHTTPRequestError::TKind::InvalidRequest,
                            "HTTP request failed: the proxy has no host");
  }

  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) {
    throw EHTTPRequestError(EHTTPRequestError::TKind::Transfer,
                            "HTTP request failed: cannot create a client");
  }
  CURL* h = handle.get();

  const std::string target = Method == THTTPRequestMethod::Get ? GetURL() : URL;
  const std::string body = Method == THTTPRequestMethod::Post ? GetPostBody() : "";

  TTransfer transfer;
  transfer.Handle = h;
  transfer.OnReceiveData = &OnReceiveData;
  transfer.ResponseTimeout =
      std::chrono::milliseconds(EffectiveTimeout(ResponseTimeout));
  transfer.LastActivity = std::chrono::steady_clock::now();

  char errorText[CURL_ERROR_SIZE] = {0};
  SetOption(h, CURLOPT_ERRORBUFFER, errorText);
  SetOption(h, CURLOPT_URL, target.c_str());
  SetOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(h, CURLOPT_NOSIGNAL, 1L);
  SetOption(h, CURLOPT_FOLLOWLOCATION, 0L);

  // Certificates are checked against the trust store and the host name;
  // nothing older than TLS 1.2 is spoken.
  SetOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
  SetOption(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  std::string caFile;
  {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    caFile = g_ca_file;
  }
  if (!caFile.empty()) SetOption(h, CURLOPT_CAINFO, caFile.c_str());

  SetOption(h, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(EffectiveTimeout(ConnectionTimeout)));

  if (UseProxy) {
    SetOption(h, CURLOPT_PROXY, Proxy.host.c_str());
    if (Proxy.port != 0) SetOption(h, CURLOPT_PROXYPORT, static_cast<long>(Proxy.port));
    if (!Proxy.username.empty()) {
      SetOption(h, CURLOPT_PROXYUSERNAME, Proxy.username.c_str());
      SetOption(h, CURLOPT_PROXYPASSWORD, Proxy.password.c_str());
    }
    SetOption(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    SetOption(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  } else {
    // An empty proxy also overrides the http_proxy-style variables of the
    // environment: without UseProxy the request goes straight to its host.
    SetOption(h, CURLOPT_PROXY, "");
  }

  bool customContentType = false, customAccept = false, customExpect = false;
  for (const auto& e : Headers) {
    customContentType = customContentType || EqualsIgnoringAsciiCase(e.first, "Content-Type");
    customAccept = customAccept || EqualsIgnoringAsciiCase(e.first, "Accept");
    customExpect = customExpect || EqualsIgnoringAsciiCase(e.first, "Expect");
  }
  curl_slist* rawList = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headerList;
  try {
    if (!customContentType) AppendHeader(rawList, "Content-Type: application/json");
    if (!customAccept) AppendHeader(rawList, "Accept: application/json");
    // No "100 Continue" round trip before larger bodies.
    if (!customExpect) AppendHeader(rawList, "Expect:");
    for (const auto& e : Headers) {
      // "Name:" alone would tell libcurl to drop the header; "Name;" sends
      // it with an empty value.
      AppendHeader(rawList, e.second.empty() ? e.first + ";"
                                             : e.first + ": " + e.second);
    }
  } catch (...) {
    // The list is owned by nobody yet; freed, and the error goes on.
    curl_slist_free_all(rawList);
    throw;
  }
  headerList.reset(rawList);
  SetOption(h, CURLOPT_HTTPHEADER, headerList.get());

  if (Method == THTTPRequestMethod::Post) {
    SetOption(h, CURLOPT_POST, 1L);
    SetOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    SetOption(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    SetOption(h, CURLOPT_HTTPGET, 1L);
  }

  SetOption(h, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  SetOption(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  SetOption(h, CURLOPT_NOPROGRESS, 0L);
  SetOption(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOption(h, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.CallbackError) std::rethrow_exception(transfer.CallbackError);
  if (rc != CURLE_OK) {
    using K = EHTTPRequestError::TKind;
    if (transfer.ResponseTimedOut) {
      throw EHTTPRequestError(
          K::Timeout, "HTTP request failed: no response within " +
                          std::to_string(transfer.ResponseTimeout.count()) +
                          " ms");
    }
    if (transfer.Aborted) {
      throw EHTTPRequestError(K::Aborted,
                              "HTTP request aborted while receiving data");
    }
    const std::string detail =
        errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    K kind = KindOf(rc);
    // "Unsupported protocol" also stands for an answer that is no HTTP; once
    // the request went out it was not refused unsent, and a caller must not
    // take it for one that can be sent again.
    long sent_bytes = 0;
    if (kind == K::InvalidRequest && curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent_bytes) == CURLE_OK &&
        sent_bytes > 0) {
      kind = K::Transfer;
    }
    throw EHTTPRequestError(kind, "HTTP request failed: " + detail);
  }

  TCustomHTTPResponse response;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status_code = static_cast<int32_t>(status);
  response.status_text = std::move(transfer.StatusText);
  response.response_body = DecodeUTF8(transfer.Body);
  return response;
}

void TCustomHTTPRequest::Send(std::unique_ptr<TCustomHTTPRequest>& Request,
                              TCustomHTTPResponse& Response,
                              const THTTPReceiveDataCallback& OnReceiveData,
                              bool FreeOnFinish) {
  if (!Request) {
    throw EHTTPRequestError(EHTTPRequestError::TKind::InvalidRequest,
                            "HTTP request failed: no request");
  }
  // The request is released on every path when the caller handed it over.
  struct Release {
    std::unique_ptr<TCustomHTTPRequest>& r;
    bool on;
    ~Release() {
      if (on) r.reset();
    }
  } release{Request, FreeOnFinish};
  Response = Request->Send(std::string(), OnReceiveData, FreeOnFinish);
}
