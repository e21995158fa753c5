// Test helper: installs the managed Node.js as a separate process would, so
// tests can run several installs at once and read what reaches stdout.
#include <cstdio>

#include "internal/noderuntime/noderuntime.h"

int main() {
  auto exe = tulm::noderuntime::EnsureManagedNode();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().Message().c_str());
    return 1;
  }
  return 0;
}
