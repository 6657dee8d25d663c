// Request bodies as the API reads them: parsing, reading into the receipt
// record (range checks, dates, nesting limit) and writing back must never
// crash, whatever the bytes; whatever the writer produces must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/uTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TJSONValue tree;
  try {
    tree = ParseJSON(text);
  } catch (const EJSONParseError&) {
    return 0;
  }
  // Our layouts of any parsed tree are valid JSON.
  for (bool ident : {false, true}) {
    try {
      ParseJSON(WriteJSON(tree, ident));
    } catch (const EJSONParseError&) {
      std::abort();
    }
  }
  try {
    TSimpleTicketRequest request;
    FromJSONTree(tree, request);
    const std::string back = ToJSONText(request, true);
    TSimpleTicketRequest again;
    FromJSONText(back, again);
  } catch (const EJSONConvertError&) {
    // A value that does not fit its member is a clear error, nothing more.
  }
  return 0;
}
