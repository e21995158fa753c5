// Standard Base64 (RFC 4648 section 4, with padding) as terminal output
// travels between the kernel and the host.
#ifndef TULM_INTERNAL_EXECUTOR_BASE64_H_
#define TULM_INTERNAL_EXECUTOR_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace tulm::executor {

std::string EncodeBase64(std::string_view bytes);
// The bytes of a strictly valid text: the standard alphabet, padding to a
// multiple of four, no line breaks, unused bits zero. nullopt otherwise.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_BASE64_H_
