// Which of the host's environment variables its children see. Executors use
// the strict filter (Sanitized); MCP servers and extension packages the child
// filter (ChildEnviron); each child's own variables are then set with
// Override. Every operation returns a new list in the original order and
// drops malformed entries (those without "=").
#ifndef TULM_INTERNAL_PROCESSENV_PROCESSENV_H_
#define TULM_INTERNAL_PROCESSENV_PROCESSENV_H_

#include <string>
#include <string_view>
#include <vector>

namespace tulm::processenv {

using Environ = std::vector<std::string>;

// Both key tests look at the key trimmed and upper-cased.
bool IsSensitiveKey(std::string_view key);
bool IsChildAllowedKey(std::string_view key);

// Without sensitive keys.
Environ Sanitize(const Environ& env);
Environ Sanitized();

// Without sensitive keys that are not child-allowed (with the current lists,
// only malformed entries go).
Environ SanitizeForChild(const Environ& env);
// SanitizeForChild of the process environment, less the local API token,
// which belongs to the host and its executors alone.
Environ ChildEnviron();

// Drops every entry whose key equals `key` regardless of case and appends
// key=value (in the caller's spelling) last.
Environ Override(const Environ& env, std::string_view key, std::string_view value);

// A copy of the current process environment.
Environ Current();

}  // namespace tulm::processenv

#endif  // TULM_INTERNAL_PROCESSENV_PROCESSENV_H_
