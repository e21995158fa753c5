#ifndef TULM_BASE_UUID_H_
#define TULM_BASE_UUID_H_

#include <string>

namespace tulm {

// A UUID version 7 in its canonical lower-case text form: 48-bit Unix
// milliseconds, version and variant bits, the rest random from the kernel.
std::string NewUUIDv7();

// Fills `out` with `n` random bytes from the kernel.
void RandomBytes(void* out, size_t n);
// `n` random bytes as lower-case hex.
std::string RandomHex(size_t n);

}  // namespace tulm

#endif  // TULM_BASE_UUID_H_
