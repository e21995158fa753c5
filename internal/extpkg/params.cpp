// The user's parameters of a package, read from the desktop application's
// database (never written), and the placeholders they fill in.
#include <sys/stat.h>

#include <array>
#include <chrono>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/extpkg/extpkg.h"
#include "internal/sqlite/sqlite.h"

namespace tulm::extpkg {

namespace params_detail {

// Turns a package's stored parameter row into text for its arguments. OpenParamStore picks a
// store: one over the database file, or one that yields nothing when there is no file to read.
// Params runs the query below, and ParamSection::Decode parses each of the two columns into a
// section. ExpandArg fills placeholders from those sections through ExpandUserConfig and
// UserConfigDefault. A failed read or a malformed column gives empty sections instead of an error,
// so callers cannot tell it from a package without parameters.
constexpr std::string_view kParamsQuery = "SELECT params, default_params FROM agent_param WHERE agentname = ?";

// A JSON null gives an empty section. One value of the wrong type fails the whole section, so a
// numeric env entry also discards userConfig entries that were already read.
Result<ParamSection> DecodeSection(const Json& v) {
  ParamSection s;
  if (v.is_null()) return s;
  if (!v.is_object()) return std::unexpected(json::UnmarshalError(v, "parameter section"));
  static constexpr std::array<std::string_view, 2> kFields = {"env", "userConfig"};
  for (const auto& [name, value] : json::MatchMembers(v, kFields)) {
    if (value->is_null()) continue;
    if (!value->is_object()) return std::unexpected(json::FieldTypeError(*value, name, "object"));
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (name == "env") {
        if (!it->is_string()) return std::unexpected(json::FieldTypeError(*it, name, "string"));
        s.Env[it.key()] = it->get<std::string>();
        continue;
      }
      // An entry that is null or has no "default" still gets its key, with Default left as
      // constructed.
      ConfigValue cv;
      if (!it->is_null()) {
        if (!it->is_object()) return std::unexpected(json::FieldTypeError(*it, name, "object"));
        if (const Json* d = json::FindMember(*it, "default")) cv.Default = json::Copy(*d);
      }
      s.UserConfig[it.key()] = std::move(cv);
    }
  }
  return s;
}

class NoParams final : public ParamStore {
 public:
  AgentParam Params(const std::string&) override { return {}; }
  Status Close() override { return {}; }
};

class SqliteParams final : public ParamStore {
 public:
  explicit SqliteParams(std::unique_ptr<sqlite::SQLite> db) : db_(std::move(db)) {}
  ~SqliteParams() override { (void)Close(); }

  AgentParam Params(const std::string& name) override {
    std::array<sqlite::Value, 1> args = {sqlite::Value(name)};
    auto row = db_->QueryRow(kParamsQuery, args);
    if (!row) {
      // No row is the ordinary case of a package without parameters and is not logged.
      if (!row.error().Is(sqlite::ErrNoRows())) {
        log::Debug("read extension parameters failed", {{"extension", name}, {"error", row.error()}});
      }
      return {};
    }
    AgentParam out;
    if (row->size() >= 2) {
      out.Params = ParamSection::Decode(sqlite::TextOf((*row)[0]));
      out.DefaultParams = ParamSection::Decode(sqlite::TextOf((*row)[1]));
    }
    return out;
  }

  Status Close() override {
    if (closed_) return {};
    // Set before closing, so a failing close is reported once and the destructor does not try
    // again.
    closed_ = true;
    return db_->Close();
  }

 private:
  std::unique_ptr<sqlite::SQLite> db_;
  bool closed_ = false;
};

// The text of a scalar user value; nullopt for objects, arrays and null.
std::optional<std::string> ScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return json::Encode(v);
  return std::nullopt;
}

std::optional<std::string> SectionValue(const ParamSection& s, std::string_view key) {
  auto it = s.UserConfig.find(std::string(key));
  if (it == s.UserConfig.end()) return std::nullopt;
  auto text = ScalarText(it->second.Default);
  // An empty string counts as unset and sends the lookup on to the defaults; false and 0 become
  // "false" and "0" and do count as values.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace params_detail

ParamSection ParamSection::Decode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed) return {};
  auto section = params_detail::DecodeSection(*parsed);
  return section ? std::move(*section) : ParamSection{};
}

std::unique_ptr<ParamStore> EmptyParamStore() { return std::make_unique<params_detail::NoParams>(); }

std::unique_ptr<ParamStore> OpenParamStore(const std::string& file) {
  if (file.empty()) return EmptyParamStore();
  struct stat st {};
  // Checked once: a store opened before the file exists stays empty for its whole life.
  if (::stat(file.c_str(), &st) != 0) {
    log::Debug("extension parameter store unavailable",
               {{"path", file}, {"error", fmt::format("stat {}: {}", file, fileio::ErrnoText(errno))}});
    return EmptyParamStore();
  }
  // The pool's own read-only mode: a path is never turned into a URI, so
  // no character of it can be taken for an open parameter.
  sqlite::PoolOptions options{.path = file,
                              .read_only = true,
                              .max_open = 1,
                              .max_idle = 1,
                              .lifetime = std::chrono::seconds(5)};
  auto db = std::make_unique<sqlite::SQLite>(std::make_unique<sqlite::Pool>(std::move(options)), nullptr);
  return std::make_unique<params_detail::SqliteParams>(std::move(db));
}

std::optional<std::string> UserConfigDefault(const AgentParam& params, std::string_view key) {
  if (auto v = params_detail::SectionValue(params.Params, key)) return v;
  return params_detail::SectionValue(params.DefaultParams, key);
}

// Makes one pass from left to right and never rescans inserted values, so a value that itself
// contains "${...}" stays literal. With port set to 8080, "--port=${user_config.port}" becomes
// "--port=8080".
std::string ExpandUserConfig(std::string_view text, const AgentParam& params) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("${", at);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no placeholder can close any more
    if (close == open + 2) {                      // "${}" has no key
      out.append(text.substr(at, close + 1 - at));
      at = close + 1;
      continue;
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // The key is what follows the last dot: "user_config.port" gives "port", and an inner text
    // without a dot is the key as a whole.
    size_t dot = inner.rfind('.');
    std::string_view key = dot == std::string_view::npos ? inner : inner.substr(dot + 1);
    out.append(text.substr(at, open - at));
    if (auto value = UserConfigDefault(params, key)) {
      out += *value;
    } else {
      // A key without a usable value keeps its placeholder exactly as written.
      out.append(text.substr(open, close + 1 - open));
    }
    at = close + 1;
  }
  // Copies what follows the last placeholder, including an opening "${" that is never closed.
  out.append(text.substr(at));
  return out;
}

std::string ExpandArg(std::string_view arg, std::string_view dir, const AgentParam& params) {
  constexpr std::string_view kDirname = "${__dirname}";
  if (arg.find(kDirname) != std::string_view::npos) {
    std::string out;
    for (size_t at = 0;;) {
      size_t hit = arg.find(kDirname, at);
      if (hit == std::string_view::npos) {
        out.append(arg.substr(at));
        break;
      }
      out.append(arg.substr(at, hit - at));
      out.append(dir);
      // The search goes on in arg, not in out, so the inserted directory is never searched for
      // placeholders.
      at = hit + kDirname.size();
    }
    return path::Clean(out);
  }
  // This prefix decides whether expansion runs at all: an argument holding just "${port}" is
  // returned unchanged.
  if (arg.find("${user_config.") != std::string_view::npos) return ExpandUserConfig(arg, params);
  return std::string(arg);
}

}  // namespace tulm::extpkg
