// Reading mcp.json: the entries, their switches and their tool caches.
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/jsonedit.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::mcpjson {

namespace {

constexpr auto kCacheMaxAge = std::chrono::hours(24);

// A scalar as text; nullopt for null, arrays and objects.
std::optional<std::string> ScalarText(const Json& v) {
  // Strings pass unquoted, while numbers go through double: 8080 becomes "8080" and 1.5 stays
  // "1.5".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return json::FormatNumber(v.get<double>());
  return std::nullopt;
}

// Members whose value is null, an array or an object are left out instead of failing the entry.
// Anything but an object gives an empty list.
std::vector<std::pair<std::string, std::string>> ScalarMembers(const Json* v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (auto text = ScalarText(*it)) out.emplace_back(it.key(), std::move(*text));
  }
  return out;
}

// A missing member and one of another type both read as "", so callers cannot tell them apart from
// an empty string. ConnectionConfig looks at Raw for that reason: there an empty command differs
// from none.
std::string StringMember(const Json& v, std::string_view key) {
  const Json* m = json::Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The cache as written in the entry; none when _meta.cache is no object or
// a listed tool is unreadable.
std::optional<Cache> ReadCache(const Json& raw) {
  const Json* meta = json::Member(raw, "_meta");
  const Json* cache = meta ? json::Member(*meta, "cache") : nullptr;
  if (cache == nullptr || !cache->is_object()) return std::nullopt;
  Cache out;
  out.UpdateAt = StringMember(*cache, "updateAt");
  out.ConfigHash = StringMember(*cache, "configHash");
  if (const Json* tools = json::Member(*cache, "tools"); tools && tools->is_array()) {
    // An empty array still counts as having tools; it is the absence of the array that makes
    // ServerCache refuse the cache.
    out.has_tools = true;
    for (const Json& t : *tools) {
      auto tool = mcp::Tool::FromJson(t);
      // One bad tool discards the whole cache, so a shortened tool list is never taken for the
      // complete one.
      if (!tool) return std::nullopt;
      out.Tools.push_back(std::move(*tool));
    }
  }
  return out;
}

// JavaScript's notion of truth: null, false, 0, NaN and "" are false, while "no", {} and [] are
// true.
bool Truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    double d = v.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return v.is_object() || v.is_array();
}

}  // namespace

json::OrderedJson Cache::ToJson() const {
  json::OrderedJson out = json::OrderedJson::object();
  json::OrderedJson tools = json::OrderedJson::array();
  for (const mcp::Tool& t : Tools) tools.push_back(json::OrderedJson(t.ToJson()));
  out["tools"] = std::move(tools);
  out["updateAt"] = UpdateAt;
  if (!ConfigHash.empty()) out["configHash"] = ConfigHash;
  return out;
}

std::string Server::TransportType() const {
  if (TransportConfig && !TrimSpace(TransportConfig->Type).empty()) return TransportConfig->Type;
  return "streamable_http";
}

bool Server::IsEnabled() const {
  // Only the literal false counts here, so "enabled":0 or "enabled":"false" leaves the server on.
  // The disabled member is judged more loosely by Truthy, and it wins over "enabled":true.
  if (const Json* enabled = json::Member(Raw, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>()) {
    return false;
  }
  if (const Json* disabled = json::Member(Raw, "disabled"); disabled && Truthy(*disabled)) return false;
  return true;
}

std::string Server::MarshalJSON() const { return Raw.is_null() ? "{}" : json::Encode(Raw); }

Result<Server> Server::FromJson(const Json& raw) {
  if (!raw.is_object()) return std::unexpected(json::UnmarshalError(raw, "MCP server entry"));
  Server s;
  s.Raw = raw;
  s.Command = StringMember(raw, "command");
  if (const Json* args = json::Member(raw, "args"); args && args->is_array()) {
    // Values that are no scalars are skipped, so later arguments move up: ["a",null,8080] becomes
    // "a", "8080".
    for (const Json& a : *args) {
      if (auto text = ScalarText(a)) s.Args.push_back(std::move(*text));
    }
  }
  s.Env = ScalarMembers(json::Member(raw, "env"));
  s.URL = StringMember(raw, "url");
  if (const Json* t = json::Member(raw, "transport"); t && t->is_object()) {
    // A transport object without a string type is still recorded, with an empty Type that
    // TransportType turns into the default.
    s.TransportConfig = Transport{StringMember(*t, "type")};
  }
  s.Headers = ScalarMembers(json::Member(raw, "headers"));
  s.Description = StringMember(raw, "description");
  s.DisplayName = StringMember(raw, "displayName");
  // A cache that cannot be read leaves this empty and does not fail the entry.
  s.CacheValue = ReadCache(raw);
  return s;
}

std::map<std::string, Server> File::EnabledServers() const {
  std::map<std::string, Server> out;
  for (const auto& [name, server] : MCPServers) {
    if (server.IsEnabled()) out.emplace(name, server);
  }
  return out;
}

Result<File> DecodeFile(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(json::UnmarshalError(*parsed, "MCP servers file"));
  File file;
  const Json* servers = json::Member(*parsed, "mcpServers");
  // A missing or null mcpServers means no servers and is a success; any other type that is no
  // object is an error.
  if (servers == nullptr || servers->is_null()) return file;
  if (!servers->is_object()) return std::unexpected(json::FieldTypeError(*servers, "mcpServers", "object"));
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto server = Server::FromJson(*it);
    // A single bad entry fails the whole file, and its name goes into the error. Load then reports
    // no servers at all, not the ones that decoded before it.
    if (!server) return std::unexpected(Wrapf(server.error(), "mcpServers.{}", it.key()));
    file.MCPServers.emplace(it.key(), std::move(*server));
  }
  return file;
}

std::shared_ptr<Store> NewStore(const std::string& dir) {
  config::Codec<File> codec{
      // The host never writes a whole servers file: only the cache, by
      // EditCache through UpdateRaw.
      [](const File&) -> Result<std::string> { return std::unexpected(Error("mcp.json is never rewritten whole")); },
      [](std::string_view bytes, File* out) -> Status {
        auto file = DecodeFile(bytes);
        // On failure *out is left untouched, since the file is decoded into a local first.
        if (!file) return std::unexpected(file.error());
        *out = std::move(*file);
        return {};
      },
  };
  return std::make_shared<Store>(dir + "/" + std::string(kFileName), nullptr, std::move(codec));
}

File Load(const Store& store) {
  auto file = store.Read();
  if (!file) {
    // The failure is visible only in the debug log; the caller gets the same empty File as for a
    // file without servers.
    log::Debug("read mcp.json failed", {{"path", store.Path()}, {"error", file.error()}});
    return File{};
  }
  return std::move(*file);
}

std::optional<Cache> ServerCache(const Server& server) {
  const auto& c = server.CacheValue;
  if (!c || !c->HasTools() || c->UpdateAt.empty() || c->ConfigHash.empty()) return std::nullopt;
  // The hash is computed anew from the entry, so a cache stops counting as soon as someone edits
  // the command or args by hand. Age is not looked at: an expired cache is still returned, and
  // IsCacheFresh or IsCacheExpired must decide about it.
  if (c->ConfigHash != ConfigHash(server)) return std::nullopt;
  return c;
}

bool IsCacheFresh(const std::optional<Cache>& cache, std::string_view hash, SystemTime now) {
  if (!cache || !cache->HasTools() || cache->UpdateAt.empty() || hash.empty()) return false;
  if (cache->ConfigHash.empty() || cache->ConfigHash != hash) return false;
  auto at = ParseRFC3339(cache->UpdateAt);
  // A time that cannot be parsed makes the cache not fresh, which IsCacheExpired reports as
  // expired.
  if (!at) return false;
  auto age = now - *at;
  // The upper bound is exclusive: for an update at 10:00:00, 09:59:59 the next day is fresh and
  // 10:00:00 is not.
  return age >= SystemTime::duration::zero() && age < kCacheMaxAge;
}

bool IsCacheExpired(const std::optional<Cache>& cache, std::string_view hash, SystemTime now) {
  if (!cache || !cache->HasTools()) return false;
  // A cache made for other settings is no cache at all.
  if (cache->ConfigHash.empty() || cache->ConfigHash != hash) return false;
  // What remains belongs to the right settings but is too old, dated in the future, or has an
  // empty or unreadable time.
  return !IsCacheFresh(cache, hash, now);
}

std::string FormatUpdateAt(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ms, secs
  // is 0 and frac is -1; borrowing a second gives 23:59:59.999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Result<std::optional<std::string>> EditCache(const std::optional<std::string>& bytes, const std::string& name,
                                             const std::string& hash, const Cache& cache) {
  // Skips return nullopt as a success, here and below; only a failing text edit is an error. A
  // file that has gone is therefore not created again.
  if (!bytes || bytes->empty()) return std::nullopt;
  auto file = DecodeFile(*bytes);
  if (!file) {
    log::Warn("skip MCP tool cache writeback: mcp.json is not valid JSON", {{"server", name}});
    return std::nullopt;
  }
  auto it = file->MCPServers.find(name);
  if (it == file->MCPServers.end()) return std::nullopt;
  // The caller's hash dates from before the fetch. If the entry now hashes differently, the tools
  // belong to the old settings and must not be stored under the new ones.
  if (std::string current = ConfigHash(it->second); current != hash) {
    log::Warn("skip stale MCP tool cache writeback: config changed during refresh",
              {{"server", name}, {"expected", hash}, {"current", current}});
    return std::nullopt;
  }
  std::string value = json::Encode(cache.ToJson());
  const Json* meta = json::Member(it->second.Raw, "_meta");
  // Result needs some starting value; both branches below replace it.
  Result<std::string> edited = std::unexpected(Error("unreachable"));
  // With an object in place only its cache member is set, so other members of _meta survive.
  // Writing _meta whole would lose them.
  if (meta && meta->is_object()) {
    edited = jsonedit::SetRaw(*bytes, {std::string("mcpServers"), name, std::string("_meta"), std::string("cache")},
                              value);
  } else {
    // A missing _meta, or one that is no object, becomes one holding the
    // cache.
    edited = jsonedit::SetRaw(*bytes, {std::string("mcpServers"), name, std::string("_meta")},
                              "{\"cache\":" + value + "}");
  }
  if (!edited) return std::unexpected(edited.error());
  return std::optional<std::string>(std::move(*edited));
}

}  // namespace tulm::mcpjson
