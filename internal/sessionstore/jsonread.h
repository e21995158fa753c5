// Parsing of the store's own JSON files (session records, the index, event
// lines, deletion records) with the base readers' limits, since anyone who
// can write the work root can write them. The store's errors read without
// the JSON library's "[json.exception...] " tag.
#ifndef TULM_INTERNAL_SESSIONSTORE_JSONREAD_H_
#define TULM_INTERNAL_SESSIONSTORE_JSONREAD_H_

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tulm::sessionstore {

// One complete JSON text. A repeated member name keeps its first place and
// takes the last value.
Result<json::Json> ParseJson(std::string_view text);
Result<json::OrderedJson> ParseOrderedJson(std::string_view text);

// The ordered value as the sorted kind (members sorted by name).
json::Json Sorted(const json::OrderedJson& value);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_JSONREAD_H_
