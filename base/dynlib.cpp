/*
 * Resolves a list of functions from one shared library through the dynamic loader, all of them or
 * none.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "base/log.h"

namespace tulm::dynlib {

bool Load(const char* soname, std::span<const char* const> names, std::span<void*> out) {
  // Comes before the size check, so the early returns also hand back nulls.
  std::fill(out.begin(), out.end(), nullptr);
  if (out.size() < names.size()) {
    log::Error("load shared library", {{"library", soname}, {"error", "too few slots for its functions"}});
    return false;
  }
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    log::Error("load shared library", {{"library", soname}, {"error", why ? why : "unknown"}});
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    ::dlerror();
    // A symbol can exist with a null address; with the message cleared beforehand, a null dlerror
    // then means that case and not a failed lookup.
    void* sym = ::dlsym(handle, names[i]);
    if (sym == nullptr) {
      const char* why = ::dlerror();
      log::Error("load shared library",
                 {{"library", soname}, {"error", why ? std::string(why) : std::string(names[i]) + " is null"}});
      std::fill(out.begin(), out.end(), nullptr);
      ::dlclose(handle);
      return false;
    }
    out[i] = sym;
  }
  return true;
}

}  // namespace tulm::dynlib
