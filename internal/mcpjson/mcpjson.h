// The user's outside MCP servers as listed in mcp.json: reading the
// entries, the configuration hash over the settings that decide how a
// server is reached (RFC 8785 canonical JSON, so that any writer of the
// file computes it alike), the tool cache kept in the file under each
// entry's _meta.cache, and the Refresher that fetches a server's tools
// once per configuration and writes the cache back without touching any
// other byte of the file.
#ifndef TULM_INTERNAL_MCPJSON_MCPJSON_H_
#define TULM_INTERNAL_MCPJSON_MCPJSON_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "internal/config/store.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcpjson {

using SystemTime = std::chrono::system_clock::time_point;

// The tool cache of one entry.
struct Cache {
  std::vector<mcp::Tool> Tools;
  std::string UpdateAt;
  std::string ConfigHash;
  // Whether "tools" was a JSON array; a cache without one is never used.
  bool has_tools = false;

  bool HasTools() const { return has_tools; }
  // {"tools", "updateAt", "configHash" (left out when empty)} in that order.
  json::OrderedJson ToJson() const;
};

struct Transport {
  std::string Type;
};

// One decoded entry of mcpServers.
struct Server {
  Json Raw;  // the entry as written; null when there is none
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Env;  // sorted by name
  std::string URL;
  std::optional<Transport> TransportConfig;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Description;
  std::string DisplayName;
  std::optional<Cache> CacheValue;

  bool IsStdio() const { return !Command.empty(); }
  bool IsRemote() const { return !URL.empty(); }
  // The configured type when it is not blank (as written), else
  // "streamable_http".
  std::string TransportType() const;
  bool IsEnabled() const;
  // Raw unchanged, or {} without one.
  std::string MarshalJSON() const;

  // Reads one entry; an entry that is not an object is refused.
  static Result<Server> FromJson(const Json& raw);
};

struct File {
  std::map<std::string, Server> MCPServers;
  std::map<std::string, Server> EnabledServers() const;
};

// Reads a servers file; fails for text that is not JSON, a top level that
// is not an object, mcpServers that is not an object or an entry that is
// not an object.
Result<File> DecodeFile(std::string_view bytes);

using Store = config::Store<File>;
inline constexpr std::string_view kFileName = "mcp.json";
// The store of mcp.json in dir; a missing file reads as no servers.
std::shared_ptr<Store> NewStore(const std::string& dir);
// Never fails: a missing, empty, unreadable or undecodable file has no
// servers.
File Load(const Store& store);

// What decides how a server is reached, with the JSON types as written.
Json ConnectionConfig(const Server& server);
// RFC 8785: no white space, ECMAScript number text, keys in UTF-16 code
// unit order, invalid UTF-8 as U+FFFD.
std::string CanonicalJSON(const Json& value);
// SHA-256 of the canonical connection settings: 64 lower-case hex digits.
std::string ConfigHash(const Server& server);
std::string Sha256Hex(std::string_view data);
// "mcp_" + name.
std::string GroupName(std::string_view name);

// The entry's cache when it is complete and made for the entry's current
// settings; otherwise none.
std::optional<Cache> ServerCache(const Server& server);
// Made for `hash` and younger than 24 hours (a time in the future is not).
bool IsCacheFresh(const std::optional<Cache>& cache, std::string_view hash, SystemTime now);
// Made for `hash` but not fresh; false without a usable cache.
bool IsCacheExpired(const std::optional<Cache>& cache, std::string_view hash, SystemTime now);
// "2026-03-01T08:05:09.042Z": UTC with exactly three digits of milliseconds.
std::string FormatUpdateAt(SystemTime t);

// Sets the cache of `name` in the file's text when the entry's hash is
// still `hash`: nullopt (write nothing) for a file that is empty, not a
// servers file, without the entry, or whose entry changed its settings.
// Every byte outside the cache member stays as it was.
Result<std::optional<std::string>> EditCache(const std::optional<std::string>& bytes, const std::string& name,
                                             const std::string& hash, const Cache& cache);

using FetchFunc = std::function<Result<std::vector<mcp::Tool>>(const ContextPtr&)>;

// Fetches a server's tools once per "name:hash" however many callers ask at
// once, and writes the result into the file as the entry's cache.
class Refresher {
 public:
  using ClockFunc = std::function<SystemTime()>;
  explicit Refresher(std::shared_ptr<Store> store, ClockFunc now = nullptr);
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // A caller whose ctx ends stops waiting (with the context's error); the
  // shared fetch goes on for the others. A failed write of the cache is
  // logged and does not fail the refresh.
  Result<std::vector<mcp::Tool>> Refresh(const ContextPtr& ctx, const std::string& name, const FetchFunc& fetch,
                                         const Server& server) EXCLUDES(mu_, write_mu_);
  // Callers waiting now on the fetch in flight for this server (0 without
  // one).
  size_t Waiting(const std::string& name, const Server& server) EXCLUDES(mu_);

 private:
  struct Call;
  void Complete(const std::string& key, const std::shared_ptr<Call>& call) EXCLUDES(mu_);
  Status WriteCache(const std::string& name, const std::string& hash, const std::vector<mcp::Tool>& tools)
      EXCLUDES(write_mu_);

  std::shared_ptr<Store> store_;
  ClockFunc now_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> inflight_ GUARDED_BY(mu_);
  Mutex write_mu_;
};

}  // namespace tulm::mcpjson

#endif  // TULM_INTERNAL_MCPJSON_MCPJSON_H_
