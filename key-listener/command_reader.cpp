#include "key-listener/command_reader.h"

#include <array>
#include <cstdio>
#include <exception>

#include "key-listener/command.h"
#include "key-listener/fdio.h"
#include "key-listener/framing.h"

namespace tulm::keylistener {

int readCommands(int fd, ListenerState& state, Output& out, const std::function<void()>& beforeRead) {
  LineFramer framer;
  std::array<char, 16384> buffer;
  for (;;) {
    if (beforeRead) beforeRead();
    ssize_t n = readSome(fd, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      std::perror("tulm-key-listener: read standard input");
      return 1;
    }
    framer.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), [&](std::string_view line) {
      try {
        parseCommand(line, state, out);
      } catch (const std::exception& e) {
        // One bad command must not end the reader; the peer gets no reply, as
        // for any other command that cannot be used.
        std::fprintf(stderr, "tulm-key-listener: command dropped: %s\n", e.what());
      }
    });
  }
}

}  // namespace tulm::keylistener
