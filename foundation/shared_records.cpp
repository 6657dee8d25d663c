/*
 * Defines the shared empty operator and the JSON conversions of TSimpleDBClass, which go through
 * the virtual WriteJSONMembers and ReadJSONMembers so that the fields of the most derived class
 * are written or read.
 */
#include "foundation/shared_records.h"

const TKKMOperator emptyKKMOperator{};

std::string TSimpleDBClass::AsJSON(bool Ident, bool UniversalTime,
                                   TMemberVisibilities Visibilities) const {
  TJSONWriter::TOptions options;
  options.ident = Ident;
  options.universal_time = UniversalTime;
  options.visibilities = Visibilities;
  TJSONWriter w(options);
  w.Reserve(1024);
  w.BeginObject();
  WriteJSONMembers(w);
  w.EndObject();
  return w.TakeText();
}

TJSONValue TSimpleDBClass::AsJSONObject(TMemberVisibilities Visibilities) const {
  TJSONWriter w = TJSONWriter::ForTree(Visibilities);
  w.BeginObject();
  WriteJSONMembers(w);
  w.EndObject();
  return w.TakeTree();
}

void TSimpleDBClass::AssignFromJSON(std::string_view text, TMemberVisibilities Visibilities) {
  // The text is parsed into a tree first, so malformed text fails before any member changes.
  AssignFromJSON(ParseJSON(text), Visibilities);
}

void TSimpleDBClass::AssignFromJSON(const TJSONValue& tree, TMemberVisibilities Visibilities) {
  // Unlike the member-level ReadJSONValue, which skips a null node, this also rejects a null tree.
  if (!tree.is_object()) {
    throw EJSONConvertError(std::string("JSON object expected but ") + JSONKindName(tree) + " found");
  }
  TJSONReadContext ctx;
  ctx.visibilities = Visibilities;
  ReadJSONMembers(tree, ctx);
}
