// The JSON layer in one include:
//   json_value.h   TJSONValue (the parsed tree), errors, member visibilities
//   json_reader.h  ParseJSON (text -> tree, nesting limit, our error texts)
//   json_writer.h  WriteJSON (tree -> text) and TJSONWriter (compact and
//                  indented layouts, or a tree)
//   json_fields.h  field lists (BREVANTO_JSON_FIELDS), the generic walker,
//                  ToJSONText / ToJSONTree / FromJSONText / FromJSONTree and
//                  the hooks for custom types
#pragma once

#include "foundation/datetime.h"
#include "foundation/json_fields.h"
#include "foundation/json_reader.h"
#include "foundation/json_value.h"
#include "foundation/json_writer.h"
