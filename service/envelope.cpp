// The response envelope: {"response_code", "response_data", "message"} as
// indented JSON, with the HTTP status and our reason phrase.
#include <fstream>

#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "service/uBrevanto.h"

using brevanto::THttpResponse;

namespace {

std::string CodeName(uint8_t code) {
  if (IsKnownResponseCode(code)) return ResponseText[code];
  return FormatLogText("unknown_error: %d", {static_cast<int>(code)});
}

void FillEnvelope(THttpResponse* AResponse, uint8_t code, TJSONValue data, int status,
                  const std::string* message) {
  AResponse->status = status;
  AResponse->reason = TBrevantoProcessor::GetHTTPReasonPhrase(status);
  TJSONValue envelope = TJSONValue::object();
  envelope["response_code"] = static_cast<unsigned>(code);
  envelope["response_data"] = std::move(data);
  // No answer of the service sets a content language, so the message is
  // empty unless the writer was given one.
  envelope["message"] =
      message != nullptr ? *message : TBrevantoProcessor::GetResponseMessage(code, std::string());
  AResponse->content = WriteJSON(envelope, true);
}

void WriteEnvelope(int64_t EventTimeStamp, THttpResponse* AResponse, uint8_t code, TJSONValue data, int status,
                   const std::string* message = nullptr) {
  FillEnvelope(AResponse, code, std::move(data), status, message);

  std::string headers = "\r\n";
  for (const auto& h : AResponse->custom_headers) headers += h.first + ": " + h.second + "\r\n";
  TBrevantoProcessor::WriteProcessorInfoFmt("[%d] ResponseHeaders [%d %s]: %s",
                                            {EventTimeStamp, status, AResponse->reason, headers});
  TBrevantoProcessor::WriteProcessorInfoFmt("[%d] ResponseBody: %s", {EventTimeStamp, "\r\n" + AResponse->content});
}

// An error answer never carries 0.
uint8_t ErrorSafeCode(uint8_t code, int status) { return code == 0 && status != 200 ? 1 : code; }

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
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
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
  const uint8_t code = status == 200 ? 0 : 29;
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
  WriteEnvelope(EventTimeStamp, AResponse, code, std::move(payload), status);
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
  // No operation code names a service that is out of workers; 69 is the
  // one a client already takes as "busy, ask again", and 503 says the same.
  THttpResponse response;
  response.content_type = "application/json";
  FillEnvelope(&response, 69, TJSONValue(CodeName(69)), 503, nullptr);
  return response;
}
