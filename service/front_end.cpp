// The HTTP front end: numbers and logs each request, turns it into one JSON
// text, takes the caller's PIN and calls the operation named by the path.
#include <cctype>

#include "foundation/helpers.h"
#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

using brevanto::THttpRequest;
using brevanto::THttpResponse;

// Counted for the life of the process; nothing depends on its value.
std::atomic<int32_t> FActiveConnections{0};

const TBrevantoOperationEntry kBrevantoOperations[15] = {
    {"GetPrinterList", &TBrevantoProcessor::GetPrinterList},
    {"GetKKMList", &TBrevantoProcessor::GetKKMList},
    {"SaveKKM", &TBrevantoProcessor::SaveKKM},
    {"Ping", &TBrevantoProcessor::Ping},
    {"GetOfflineKKMCount", &TBrevantoProcessor::GetOfflineKKMCount},
    {"GetActiveKKMCount", &TBrevantoProcessor::GetActiveKKMCount},
    {"GetMemoryUsage", &TBrevantoProcessor::GetMemoryUsage},
    {"SaveOperator", &TBrevantoProcessor::SaveOperator},
    {"GetOperatorList", &TBrevantoProcessor::GetOperatorList},
    {"TradeOperation", &TBrevantoProcessor::TradeOperation},
    {"MoneyPlacement", &TBrevantoProcessor::MoneyPlacement},
    {"ZXReport", &TBrevantoProcessor::ZXReport},
    {"GetTransactionList", &TBrevantoProcessor::GetTransactionList},
    {"GetTransaction", &TBrevantoProcessor::GetTransaction},
    {"GetDocument", &TBrevantoProcessor::GetDocument},
};

namespace {

std::string StripSlashes(const std::string& path, bool leading, bool trailing) {
  std::size_t begin = 0, end = path.size();
  if (leading) {
    while (begin < end && path[begin] == '/') ++begin;
  }
  if (trailing) {
    while (end > begin && path[end - 1] == '/') --end;
  }
  return path.substr(begin, end - begin);
}

// A JSON member read as text, the way the PIN is taken from a request.
std::string MemberAsText(const TJSONValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return FormatJSONFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::string();
}

}  // namespace

void TBrevantoProcessor::HTTPCommandGet(const THttpRequest& request, THttpResponse& response) {
  // The request's lines go to each file in one write when it is answered
  // (and before any wait on the way).
  TLogBatch log_batch;
  ++FActiveConnections;
  const int64_t EventTimeStamp = LocalMillisSince1970();
  std::string sRequestBody;
  std::string AccessString;

  std::string header_text = "\r\n";
  for (std::size_t i = 0; i < request.header_lines.size(); ++i) {
    if (i > 0) header_text += "\r\n";
    header_text += request.header_lines[i];
  }
  WriteProcessorInfoFmt("[%d] [%s] %s://%s/%s, RemoteIP: %s, Headers:%s",
                        {EventTimeStamp, request.method, "http", request.Header("Host"),
                         StripSlashes(request.path, true, false), request.remote_ip, header_text});

  try {
    if (request.method == "GET") {
      TJSONWriter writer;
      writer.BeginObject();
      // A later parameter of the same name replaces an earlier one, in place.
      std::vector<std::pair<std::string, std::string>> params;
      for (auto& p : brevanto::ParseQueryParams(request.query)) {
        bool replaced = false;
        for (auto& q : params) {
          if (q.first == p.first) {
            q.second = p.second;
            replaced = true;
            break;
          }
        }
        if (!replaced) params.push_back(std::move(p));
      }
      for (const auto& p : params) {
        writer.Key(p.first);
        writer.String(p.second);
      }
      writer.EndObject();
      sRequestBody = writer.TakeText();
    } else if (request.method == "POST") {
      if (request.has_body) sRequestBody = request.body;
    }
  } catch (const std::exception&) {
    // A body that cannot be built is the operation's empty body, silently.
    sRequestBody.clear();
  }

  if (request.method != "GET" && request.method != "POST") {
    SendResponse(EventTimeStamp, &response, rcUnknownResult, 400);
    --FActiveConnections;
    return;
  }

  WriteProcessorInfoFmt("[%d] RequestBody:%s", {EventTimeStamp, "\r\n" + sRequestBody});

  try {
    const TJSONValue body = ParseJSON(sRequestBody);
    if (const TJSONValue* pin = FindJSONMember(body, "pin")) AccessString = MemberAsText(*pin);
  } catch (const std::exception&) {
    // An empty or non-JSON body leaves the PIN empty.
  }

  response.content_type = "application/json";
  const std::string name = StripSlashes(request.path, true, true);
  TMethodExecutionResult result = erMethodNotFound;
  {
    // Every value of a query is a text; the operations read it as the
    // number or Boolean their member needs.
    const TQueryBodyScope query_body(request.method == "GET");
    const TClientAddressScope client_address(request.remote_ip);
    result = ExecuteMethod(name, EventTimeStamp, sRequestBody, &response, AccessString);
  }
  if (result == erMethodNotFound) {
    SendResponse(EventTimeStamp, &response, rcMethodNotFound, 404);
  } else if (result == erMethodException) {
    SendResponse(EventTimeStamp, &response, rcMethodExecutionException, 500);
  } else if (response.content.empty()) {
    // Every request gets an answer, also when an operation wrote none.
    WriteProcessorErrorFmt("[%d] Method \"%s\" returned without an answer", {EventTimeStamp, name});
    SendResponse(EventTimeStamp, &response, rcUnknownResult, 500);
  }
  --FActiveConnections;
}

TMethodExecutionResult TBrevantoProcessor::ExecuteMethod(const std::string& name, int64_t EventTimeStamp,
                                                         const std::string& sRequestBody, THttpResponse* AResponse,
                                                         const std::string& AccessString) {
  for (const auto& entry : kBrevantoOperations) {
    if (!EqualsIgnoringAsciiCase(entry.name, name)) continue;
    try {
      (this->*entry.method)(EventTimeStamp, sRequestBody, AResponse, AccessString);
      return erOk;
    } catch (const std::exception& e) {
      // C++ has no access-violation exception to count: a bad access ends the
      // process, so FExceptionCount stays as it is here.
      WriteProcessorErrorFmt("[%d] Method execution exception ([%d] \"%s\"): [%s] %s",
                             {EventTimeStamp, FExceptionCount.load(), name, GetExceptionClassName(e), e.what()});
    } catch (...) {
      // Whatever an operation throws is answered with code 4: this is the
      // last frame before the connection's thread.
      WriteProcessorErrorFmt("[%d] Method execution exception ([%d] \"%s\"): [%s] %s",
                             {EventTimeStamp, FExceptionCount.load(), name, "Exception", "unknown exception"});
    }
    // A half-written answer is replaced by the dispatcher's.
    if (AResponse != nullptr) AResponse->content.clear();
    return erMethodException;
  }
  return erMethodNotFound;
}

void TBrevantoProcessor::HTTPException(const std::string& kind, const std::string& message) {
  WriteProcessorErrorFmt("HTTP Exception: [%s] %s", {kind, message});
}
