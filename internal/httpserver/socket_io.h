// Blocking socket helpers shared by the server and its connections.
#ifndef TULM_INTERNAL_HTTPSERVER_SOCKET_IO_H_
#define TULM_INTERNAL_HTTPSERVER_SOCKET_IO_H_

#include <sys/socket.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::http {

// Sends every byte of `pieces`, in order, without raising SIGPIPE.
Status SendAll(int fd, std::span<const std::string_view> pieces);
// Sends what the socket takes of `pieces` now, in one call that never waits:
// the number of bytes sent, 0 when it has no room.
Result<size_t> SendSome(int fd, std::span<const std::string_view> pieces);
// "127.0.0.1:8080", "[::1]:8080"; an IPv4-mapped IPv6 address in its IPv4 form.
std::string FormatSockAddr(const sockaddr* sa);
std::string PeerAddr(int fd);
std::string LocalAddr(int fd);

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_SOCKET_IO_H_
