// The response envelope: {"response_code", "response_data", "message"} as
// indented JSON, with the HTTP status and our reason phrase.
#include <fstream>
#include <functional>

#include "foundation/helpers.h"
#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "service/uBrevanto.h"

using brevanto::THttpResponse;

namespace {

// An answer this long is on its way to the client while its log line is
// written.
constexpr std::size_t kLogAfterSendingBytes = 256 * 1024;

std::string CodeName(uint8_t code) {
  if (IsKnownResponseCode(code)) return ResponseText[code];
  return FormatLogText("unknown_error: %d", {static_cast<int>(code)});
}

// The envelope with "response_data" written by `write_data` into the
// envelope's own writer, so that data of any size is written once, in place.
void FillEnvelopeWith(THttpResponse* AResponse, uint8_t code, const std::function<void(TJSONWriter&)>& write_data,
                      int status, const std::string* message) {
  AResponse->status = status;
  AResponse->reason = TBrevantoProcessor::GetHTTPReasonPhrase(status);
  TJSONWriter::TOptions options;
  options.ident = true;
  // Data that reached the envelope through a tree was text read back, so
  // its whole numbers are integers; data written in place is laid out alike.
  options.whole_floats_as_integers = true;
  TJSONWriter w(options);
  w.BeginObject();
  w.Key("response_code");
  w.Unsigned(code);
  w.Key("response_data");
  write_data(w);
  // No answer of the service sets a content language, so the message is
  // empty unless the writer was given one.
  w.Key("message");
  w.String(message != nullptr ? *message : TBrevantoProcessor::GetResponseMessage(code, std::string()));
  w.EndObject();
  AResponse->content = w.TakeText();
}

// The same, logged as the answer of the request at EventTimeStamp.
void WriteEnvelopeWith(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code,
                       const std::function<void(TJSONWriter&)>& write_data, int status,
                       const std::string* message = nullptr) {
  FillEnvelopeWith(AResponse, code, write_data, status, message);

  std::string headers = "\r\n";
  for (const auto& h : AResponse->custom_headers) headers += h.first + ": " + h.second + "\r\n";
  TBrevantoProcessor::WriteProcessorInfoFmt("[%d] ResponseHeaders [%d %s]: %s",
                                            {EventTimeStamp, status, AResponse->reason, headers});
  // The same line as the format "[%d] ResponseBody: %s" with CR LF and the
  // content, written from where the content lies: an answer (a journal
  // listing) may be many megabytes, and then its line is written while the
  // answer is on its way, not before.
  std::string prefix = FormatLogText("[%d] ResponseBody: %s", {EventTimeStamp, "\r\n"});
  if (AResponse->content.size() < kLogAfterSendingBytes) {
    AResponse->after_sent = nullptr;
    WriteMainLogWithBody(prefix, AResponse->content, ltInfo);
  } else {
    AResponse->after_sent = [prefix = std::move(prefix)](const std::string& content) {
      WriteMainLogWithBody(prefix, content, ltInfo);
    };
  }
}

void WriteEnvelope(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code, const TJSONValue& data,
                   int status, const std::string* message = nullptr) {
  WriteEnvelopeWith(
      EventTimeStamp, AResponse, code, [&](TJSONWriter& w) { w.Value(data); }, status, message);
}

// An error answer never carries 0.
uint8_t ErrorSafeCode(uint8_t code, int status) { return code == rcOk && status != 200 ? static_cast<uint8_t>(rcUnknownResult) : code; }

}  // namespace

std::string TBrevantoProcessor::GetHTTPReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return std::string();
  }
}

std::string TBrevantoProcessor::GetResponseMessage(uint8_t code, const std::string& language) {
  if (language.empty()) return std::string();
  std::string result;
  try {
    std::string lower = language;
    for (auto& c : lower) c = AsciiLower(c);
    // Only a plain name may become a file name in the working directory.
    if (lower.find('/') != std::string::npos || lower.find('\\') != std::string::npos ||
        lower.find("..") != std::string::npos) {
      throw std::runtime_error("invalid language name");
    }
    std::ifstream in("./" + lower + ".csv", std::ios::binary);
    if (!in) throw std::runtime_error("cannot open ./" + lower + ".csv");
    const std::string wanted = std::to_string(static_cast<int>(code));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t first = line.find(';');
      if (first == std::string::npos) continue;
      if (line.compare(0, first, wanted) != 0 || first != wanted.size()) continue;
      const std::size_t second = line.find(';', first + 1);
      result = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetResponseMessage exception: [%s] %s", {GetExceptionClassName(e), e.what()});
  }
  return result;
}

void TBrevantoProcessor::SendResponse(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code,
                                      int status) {
  if (AResponse == nullptr) return;
  code = ErrorSafeCode(code, status);
  WriteEnvelope(EventTimeStamp, AResponse, code, TJSONValue(CodeName(code)), status);
}

void TBrevantoProcessor::SendResponseData(int64_t EventTimeStamp, THttpResponse* AResponse,
                                          const std::string& data, int status) {
  if (AResponse == nullptr) return;
  const uint8_t code = status == 200 ? rcOk : rcOperationFailed;
  TJSONValue payload;
  bool is_json = false;
  try {
    payload = ParseJSON(data);
    is_json = true;
  } catch (const std::exception&) {
  }
  if (is_json) {
    // Only objects and arrays are embedded; other JSON stays the text it was.
    if (!payload.is_object() && !payload.is_array()) payload = TJSONValue(data);
  } else {
    payload = TJSONValue(data.empty() ? CodeName(code) : data);
  }
  WriteEnvelope(EventTimeStamp, AResponse, code, payload, status);
}

void TBrevantoProcessor::SendResponseWritten(int64_t EventTimeStamp, THttpResponse* AResponse,
                                             const std::function<void(TJSONWriter&)>& write_data) {
  if (AResponse == nullptr) return;
  WriteEnvelopeWith(EventTimeStamp, AResponse, rcOk, write_data, 200);
}

void TBrevantoProcessor::SendResponseText(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code,
                                          const std::string& text, int status) {
  if (AResponse == nullptr) return;
  code = ErrorSafeCode(code, status);
  WriteEnvelope(EventTimeStamp, AResponse, code, TJSONValue(text), status);
}

void TBrevantoProcessor::SendResponseMessage(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code,
                                             const std::string& message, int status) {
  if (AResponse == nullptr) return;
  code = ErrorSafeCode(code, status);
  WriteEnvelope(EventTimeStamp, AResponse, code, TJSONValue(CodeName(code)), status, &message);
}

THttpResponse TBrevantoProcessor::BusyResponse() {
  // No operation code names a service that is out of workers; "busy too
  // long" is the one a client already takes as "ask again", and 503 says
  // the same.
  THttpResponse response;
  response.content_type = "application/json";
  const TJSONValue data(CodeName(rcKkmIsBusyTooLong));
  FillEnvelopeWith(
      &response, rcKkmIsBusyTooLong, [&](TJSONWriter& w) { w.Value(data); }, 503, nullptr);
  return response;
}
