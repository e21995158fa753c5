// Where the listener's lines go.
#pragma once

#include <string>

namespace tulm::keylistener {

class Output {
 public:
  virtual ~Output() = default;

  // Queues one finished line (ending in a line feed); returns at once.
  virtual void writeOutputAsync(std::string line) = 0;

  // Ends the process with `status` once every line queued before has been
  // written. Returns only in tests.
  virtual void drainAndExit(int status) = 0;
};

}  // namespace tulm::keylistener
