// Resolves a shared library's functions at run time, for libraries that
// only some commands use: loading them at program start costs every start
// the loader's time for them and all their dependencies.
#ifndef TULM_BASE_DYNLIB_H_
#define TULM_BASE_DYNLIB_H_

#include <cstddef>
#include <iterator>
#include <span>

namespace tulm::dynlib {

// Opens `soname` and fills `out[i]` with the address of `names[i]`. On any
// failure it logs one error line naming the library and the loader's reason,
// leaves `out` all null and returns false; the library stays loaded for the
// life of the process when it succeeds.
bool Load(const char* soname, std::span<const char* const> names, std::span<void*> out);

// The table of `Api` resolved by `load` (a LoadApi, see TULM_DYNLIB_API) on
// the first call, thread-safely; null, on this and every later call, when
// that failed. Each Api type holds one table.
template <typename Api>
const Api* LoadOnce(const char* soname, bool (*load)(const char*, Api&)) {
  static const Api* const api = [&]() -> const Api* {
    static Api table;
    return load(soname, table) ? &table : nullptr;
  }();
  return api;
}

}  // namespace tulm::dynlib

// For stand-in definitions of a library's functions: hidden, so that the
// library itself (and any library loaded with it) never binds to them.
#define TULM_DYNLIB_HIDDEN __attribute__((visibility("hidden")))

// Declares `struct Api`, one function pointer per name of LIST (an X-macro:
// LIST(X) expands to X(name) for each function), and `bool LoadApi(soname,
// api)`, which resolves them all through Load.
#define TULM_DYNLIB_MEMBER_(name) decltype(&::name) name;
#define TULM_DYNLIB_NAME_(name) #name,
#define TULM_DYNLIB_SET_(name) api.name = reinterpret_cast<decltype(api.name)>(found[i++]);
#define TULM_DYNLIB_API(LIST)                                                 \
  struct Api {                                                                \
    LIST(TULM_DYNLIB_MEMBER_)                                                 \
  };                                                                          \
  bool LoadApi(const char* soname, Api& api) {                                \
    static constexpr const char* kNames[] = {LIST(TULM_DYNLIB_NAME_)};        \
    void* found[std::size(kNames)];                                           \
    if (!::tulm::dynlib::Load(soname, kNames, found)) return false;           \
    std::size_t i = 0;                                                        \
    LIST(TULM_DYNLIB_SET_)                                                    \
    return true;                                                              \
  }

#endif  // TULM_BASE_DYNLIB_H_
