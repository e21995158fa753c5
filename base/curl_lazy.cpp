// libcurl, loaded on first use. libcurl and the libraries it pulls in cost
// every start of the program most of its loader time, while only network
// transfers need it. These definitions stand in for the library's functions
// that our code calls and forward to the real ones; nothing links libcurl.
// They are hidden so that the library itself never binds to them.
#define CURL_DISABLE_TYPECHECK  // the checking macros would rename the definitions below
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "base/dynlib.h"
#include "base/log.h"

namespace {

#define TULM_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_reset)           \
  X(curl_easy_setopt)          \
  X(curl_easy_getinfo)         \
  X(curl_easy_strerror)        \
  X(curl_free)                 \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_multi_init)           \
  X(curl_multi_cleanup)        \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_poll)           \
  X(curl_multi_wakeup)         \
  X(curl_multi_info_read)      \
  X(curl_multi_setopt)         \
  X(curl_multi_strerror)       \
  X(curl_url)                  \
  X(curl_url_cleanup)          \
  X(curl_url_get)              \
  X(curl_url_set)

TULM_DYNLIB_API(TULM_CURL_FUNCTIONS)

// The flags of a curl_global_init that came before the library was loaded;
// kNoInit when there was none.
constexpr long kNoInit = -1;
std::atomic<long> deferred_init{kNoInit};
std::atomic<bool> loaded{false};

// The resolved functions, or null when the library cannot be loaded or its
// deferred global set-up fails (logged once).
const Api* Curl() {
  static const Api* const api = []() -> const Api* {
    static Api table;
    if (!LoadApi("libcurl.so.4", table)) return nullptr;
    if (long flags = deferred_init.load(); flags != kNoInit) {
      if (CURLcode rc = table.curl_global_init(flags); rc != CURLE_OK) {
        tulm::log::Error("load shared library",
                         {{"library", "libcurl.so.4"}, {"error", table.curl_easy_strerror(rc)}});
        return nullptr;
      }
    }
    loaded.store(true);
    return &table;
  }();
  return api;
}

constexpr char kNotLoaded[] = "libcurl could not be loaded";

}  // namespace

// Every option of the variadic setters and getinfo takes exactly one argument,
// a long, a curl_off_t, a data pointer or a function pointer. On the SysV
// x86-64 and AAPCS64 ABIs each of these is passed as one 64-bit integer-class
// value (one general register or one 8-byte stack slot, Apple's variadic
// convention included), so reading it as a 64-bit integer and passing that
// on hands the callee exactly the bits the caller gave.
using VarArg = std::uint64_t;
static_assert(sizeof(VarArg) == sizeof(void*) && sizeof(VarArg) == sizeof(long) &&
              sizeof(VarArg) == sizeof(curl_off_t));

// Clients are made at start-up and call this at once, long before (if ever)
// they transfer anything: the set-up waits for the library's loading, which
// the first other call brings. Should that set-up fail, every later call
// reports the library's failure value.
TULM_DYNLIB_HIDDEN CURLcode curl_global_init(long flags) {
  if (loaded.load()) return Curl()->curl_global_init(flags);
  deferred_init.store(flags);
  return CURLE_OK;
}

TULM_DYNLIB_HIDDEN CURL* curl_easy_init() {
  const Api* api = Curl();
  return api ? api->curl_easy_init() : nullptr;
}

TULM_DYNLIB_HIDDEN void curl_easy_cleanup(CURL* curl) {
  if (const Api* api = Curl()) api->curl_easy_cleanup(curl);
}

TULM_DYNLIB_HIDDEN void curl_easy_reset(CURL* curl) {
  if (const Api* api = Curl()) api->curl_easy_reset(curl);
}

TULM_DYNLIB_HIDDEN CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  VarArg value = va_arg(args, VarArg);
  va_end(args);
  const Api* api = Curl();
  return api ? api->curl_easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

TULM_DYNLIB_HIDDEN CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  VarArg value = va_arg(args, VarArg);
  va_end(args);
  const Api* api = Curl();
  return api ? api->curl_easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}

TULM_DYNLIB_HIDDEN const char* curl_easy_strerror(CURLcode code) {
  const Api* api = Curl();
  return api ? api->curl_easy_strerror(code) : kNotLoaded;
}

TULM_DYNLIB_HIDDEN void curl_free(void* p) {
  if (const Api* api = Curl()) api->curl_free(p);
}

TULM_DYNLIB_HIDDEN curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Api* api = Curl();
  return api ? api->curl_slist_append(list, data) : nullptr;
}

TULM_DYNLIB_HIDDEN void curl_slist_free_all(curl_slist* list) {
  if (const Api* api = Curl()) api->curl_slist_free_all(list);
}

TULM_DYNLIB_HIDDEN CURLM* curl_multi_init() {
  const Api* api = Curl();
  return api ? api->curl_multi_init() : nullptr;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api* api = Curl();
  return api ? api->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const Api* api = Curl();
  return api ? api->curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const Api* api = Curl();
  return api ? api->curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Api* api = Curl();
  return api ? api->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                                             int timeout_ms, int* numfds) {
  const Api* api = Curl();
  return api ? api->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Api* api = Curl();
  return api ? api->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Api* api = Curl();
  return api ? api->curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

TULM_DYNLIB_HIDDEN CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  VarArg value = va_arg(args, VarArg);
  va_end(args);
  const Api* api = Curl();
  return api ? api->curl_multi_setopt(multi, option, value) : CURLM_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN const char* curl_multi_strerror(CURLMcode code) {
  const Api* api = Curl();
  return api ? api->curl_multi_strerror(code) : kNotLoaded;
}

TULM_DYNLIB_HIDDEN CURLU* curl_url() {
  const Api* api = Curl();
  return api ? api->curl_url() : nullptr;
}

TULM_DYNLIB_HIDDEN void curl_url_cleanup(CURLU* handle) {
  if (const Api* api = Curl()) api->curl_url_cleanup(handle);
}

TULM_DYNLIB_HIDDEN CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api* api = Curl();
  return api ? api->curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

TULM_DYNLIB_HIDDEN CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api* api = Curl();
  return api ? api->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}
