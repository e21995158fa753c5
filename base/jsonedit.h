// Edits one value of a JSON text in place: every byte outside the edited
// member stays as it was (order, spacing, escapes, number forms), so a body
// that a client sent can be changed without re-encoding the rest of it.
#ifndef TULM_BASE_JSONEDIT_H_
#define TULM_BASE_JSONEDIT_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::jsonedit {

// One step of a path: an object member name or an array index.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// "text.format", "messages[2].content": for error texts.
std::string PathText(const Path& path);

// Sets the value at `path` to `raw_value` (one complete JSON text). Every step
// but the last must exist. A missing last member is appended to its object;
// an array index may name an existing element or the position just past the
// end. Where a member name occurs more than once, the last occurrence (the one
// a decoder keeps) is the one changed. An empty path replaces the whole value.
Result<std::string> SetRaw(std::string_view text, const Path& path, std::string_view raw_value);
// SetRaw with the value written by json::Encode.
Result<std::string> Set(std::string_view text, const Path& path, const json::Json& value);

// Removes the member or element at `path` together with its separating comma;
// every occurrence of a repeated member name goes. A path that leads nowhere
// (missing member, index out of range, a step through a non-container) leaves
// the text unchanged; only malformed text or an empty path is an error.
Result<std::string> Delete(std::string_view text, const Path& path);

// One edit of a member of the top-level object: set it to `raw_value` (one
// complete JSON text), or delete it when there is none.
struct MemberEdit {
  std::string_view name;
  std::optional<std::string_view> raw_value;
};
// Applies the edits in one pass over the text, with the result that SetRaw
// and Delete at the one-step paths would give one after the other.
Result<std::string> EditMembers(std::string_view text, std::span<const MemberEdit> edits);

}  // namespace tulm::jsonedit

#endif  // TULM_BASE_JSONEDIT_H_
