#ifndef TULM_INTERNAL_MUX_STACK_H_
#define TULM_INTERNAL_MUX_STACK_H_

#include <string>

namespace tulm::mux {

// The calling thread's stack, one demangled frame per line.
std::string CurrentStack();

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_STACK_H_
