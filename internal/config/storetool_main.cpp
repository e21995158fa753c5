// Test-only program: increments the counter of a TOML file n times through
// the configuration store. Usage: storetool <path> <n>
#include <cstdio>
#include <string>

#include "internal/config/testing_counter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: storetool <path> <n>\n");
    return 2;
  }
  auto store = tulm::config::testing::CounterStore(argv[1]);
  int n = std::stoi(argv[2]);
  for (int i = 0; i < n; ++i) {
    auto updated = store.Update(tulm::Context::Background(), [](auto* c) {
      c->count++;
      return tulm::Status();
    });
    if (!updated) {
      std::fprintf(stderr, "%s\n", updated.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}
