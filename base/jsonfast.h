// A reader for large JSON bodies on the gateway's path (a 1 MiB prompt, a
// 1 MiB reply): the same value as json::Parse, but string runs are found
// with a block search and copied whole instead of byte by byte. Any text it
// does not read on its fast path (malformed, too deep, a number out of
// range, a byte order mark) goes to json::Parse, so results and refusals
// are json::Parse's exactly.
#ifndef TULM_BASE_JSONFAST_H_
#define TULM_BASE_JSONFAST_H_

#include <string_view>

#include "base/json.h"

namespace tulm::jsonfast {

Result<Json> Parse(std::string_view text, json::ParseInfo* info = nullptr);

}  // namespace tulm::jsonfast

#endif  // TULM_BASE_JSONFAST_H_
