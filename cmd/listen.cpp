/*
 * Splits a listen address into host and port and decides whether the host is a loopback one.
 * ValidateLoopbackListen relies on SplitHostPort for the syntax and wraps its error, so a
 * malformed address is reported with the precise cause; only a well-formed one gets as far as the
 * host check.
 */
#include "cmd/listen.h"

#include "base/strings.h"
#include "base/url.h"

namespace tulm::cmd {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Errorf("address {}: {}", addr, why);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  // This also turns away an empty string, so front() below has a character to read.
  if (i == std::string_view::npos) return std::unexpected(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(AddrError(hostport, kMissingPort));
    // The last colon must directly follow the bracket. "[a]b:1" has 'b' there and lacks a port,
    // while "[::1]:80:90" has a colon there and so has too many.
    if (end + 1 != i) {
      return std::unexpected(AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // The bracket searches below start past the pair already accepted, so only stray brackets are
    // found; without a leading '[' they cover the whole string.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::unexpected(AddrError(hostport, kTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected ']' in address"));
  }
  // The port may be empty: "h:" gives {"h", ""}.
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

Status ValidateLoopbackListen(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(Wrapf(parts.error(), "invalid listen address {}", Quote(address)));
  const std::string& host = parts->first;
  if (host.empty()) return std::unexpected(Errorf("listen address {} must bind to a loopback host", Quote(address)));
  if (url::IsLoopbackHost(host)) return {};
  return std::unexpected(Errorf("listen address {} must be a loopback address", Quote(address)));
}

}  // namespace tulm::cmd
