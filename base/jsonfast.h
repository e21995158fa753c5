// A reader for large JSON bodies on the gateway's path (a 1 MiB prompt, a
// 1 MiB reply): the same value as json::Parse, but string runs are found
// with a block search and copied whole instead of byte by byte. Any text it
// does not read on its fast path (malformed, too deep, a number out of
// range, a byte order mark) goes to json::Parse, so results and refusals
// are json::Parse's exactly.
#ifndef TULM_BASE_JSONFAST_H_
#define TULM_BASE_JSONFAST_H_

#include <string>
#include <string_view>

#include "base/json.h"

namespace tulm::jsonfast {

Result<Json> Parse(std::string_view text, json::ParseInfo* info = nullptr, json::ParseOptions options = {});

// Its string reading, for readers of a text of one known shape.

// The end of the run from p on that a string holds as it is (no quote,
// backslash, control byte or byte from 0x80 on); `end` when there is none.
const char* PlainRunEnd(const char* p, const char* end);
// Decodes the rest of a string whose opening quote is read, appended to
// `out`, and moves `p` past its closing quote. False (with `p` and `out`
// anywhere) for whatever the fast path leaves to json::Parse: a string cut
// short, a control byte, malformed UTF-8, a bad escape or a lone surrogate.
bool ReadString(const char*& p, const char* end, std::string& out);

}  // namespace tulm::jsonfast

#endif  // TULM_BASE_JSONFAST_H_
