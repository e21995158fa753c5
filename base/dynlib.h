// Resolves a shared library's functions at run time, for libraries that
// only some commands use: loading them at program start costs every start
// the loader's time for them and all their dependencies.
#ifndef TULM_BASE_DYNLIB_H_
#define TULM_BASE_DYNLIB_H_

#include <span>

namespace tulm::dynlib {

// Opens `soname` and fills `out[i]` with the address of `names[i]`. On any
// failure it logs one error line naming the library and the loader's reason,
// leaves `out` all null and returns false; the library stays loaded for the
// life of the process when it succeeds.
bool Load(const char* soname, std::span<const char* const> names, std::span<void*> out);

}  // namespace tulm::dynlib

#endif  // TULM_BASE_DYNLIB_H_
