/*
 * Writes lists of byte pieces to a socket through sendmsg and turns socket addresses into text.
 * SendAll loops until the last byte is taken, while SendSome makes one attempt and reports how far
 * it got. Both pass MSG_NOSIGNAL, so a closed peer shows up as an error value instead of a signal.
 * PeerAddr and LocalAddr ask the kernel for an address and leave its formatting to FormatSockAddr.
 */
#include "internal/httpserver/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "base/fileio.h"

namespace tulm::http {

Status SendAll(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    // Empty pieces are dropped, so a list with nothing to send makes no system call. The
    // const_cast is needed because iov_base is a plain void*; sendmsg only reads through it.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errorf("write: {}", fileio::ErrnoText(errno)));
    }
    auto left = static_cast<size_t>(n);
    // Skips the pieces sent whole, then trims the one cut short. With pieces of 10 and 20 bytes
    // and n = 14, the first is passed, left becomes 4, and the second resumes 4 bytes in with 16
    // to go.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Result<size_t> SendSome(int fd, std::span<const std::string_view> pieces) {
  iovec iov[8];
  size_t n_iov = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    // At most eight non-empty pieces go into one call; later ones are not sent, and the caller
    // learns this only from the returned byte count.
    if (n_iov == std::size(iov)) break;
    iov[n_iov++] = {const_cast<char*>(p.data()), p.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is not an error here: 0 tells the caller to try again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(Errorf("write: {}", fileio::ErrnoText(errno)));
  }
}

std::string FormatSockAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Other address families, such as Unix sockets, give an empty string.
  return "";
}

std::string PeerAddr(int fd) {
  // sockaddr_storage is large enough for either IP family. A failed lookup, as on an unconnected
  // socket, gives an empty string.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockAddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace tulm::http
