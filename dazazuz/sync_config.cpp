/*
 * Keeps the hosted service's entry in llm.json and exports the default provider to the
 * environment. SyncConfig drives it: ReadLLMConfig checks the size and loads the file,
 * ParseLLMConfig checks the depth and decodes the entries, and EncodeLLMConfig turns the map back
 * into text when an entry was added or replaced. The PELMAROOK_ variables must be in place
 * beforehand; SyncEnv sets them when the desktop database has the provider.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/atomicfile.h"
#include "base/env.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "common/paths.h"
#include "dazazuz/launcher.h"
#include "dazazuz/sync.h"

namespace tulm::dazazuz {

namespace {

// A key listed here no longer goes to LLMProvider::extra, so a new one also needs a line in
// DecodeProvider and in EncodeLLMConfig, or a rewrite drops its value.
constexpr std::string_view kFields[] = {"api_key", "base_url", "enable", "max_tokens",
                                        "model",   "type",     "name",   "default"};
// Far beyond any provider list; a larger file is refused, not read.
constexpr size_t kMaxLLMConfigBytes = size_t{4} << 20;
// The outermost object counts as level 1, so 100 levels pass and the 101st is refused.
constexpr int kMaxLLMConfigDepth = 100;

// Whether the JSON text nests arrays and objects deeper than limit; strings
// are skipped, so brackets inside them do not count.
bool NestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so in "a\"[" the inner quote does not end the string and
        // the bracket stays uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // Surplus closing brackets can take this below zero; such text is not valid JSON and is left
      // to the parser.
      --depth;
    }
  }
  return false;
}

Result<LLMProvider> DecodeProvider(const json::Json& v, std::string_view name) {
  LLMProvider p;
  // A null entry keeps its name and gets the defaults, which leave it disabled.
  if (v.is_null()) return p;
  if (!v.is_object()) return std::unexpected(json::UnmarshalError(v, fmt::format("llm provider {}", Quote(name))));
  for (const auto& [key, value] : v.items()) {
    const std::string_view* field = json::MatchField(kFields, key);
    if (field == nullptr) {
      // Stored as JSON text that EncodeLLMConfig parses again, so a value of 30 is held as "30"
      // and written back as a number.
      p.extra[key] = json::Encode(value);
      continue;
    }
    // The field names differ from one another, so a single branch runs and st holds its result.
    Status st;
    if (*field == "api_key") st = json::DecodeField(value, *field, p.api_key);
    if (*field == "base_url") st = json::DecodeField(value, *field, p.base_url);
    if (*field == "enable") st = json::DecodeField(value, *field, p.enable);
    if (*field == "max_tokens") st = json::DecodeField(value, *field, p.max_tokens);
    if (*field == "model") st = json::DecodeField(value, *field, p.model);
    if (*field == "type") st = json::DecodeField(value, *field, p.type);
    if (*field == "name") st = json::DecodeField(value, *field, p.name);
    if (*field == "default") st = json::DecodeField(value, *field, p.is_default);
    if (!st) return std::unexpected(st.error());
  }
  return p;
}

Result<LLMConfig> ReadLLMConfig(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    // A missing file is the normal state before the first write and counts as an empty
    // configuration.
    if (errno == ENOENT) return LLMConfig{};
    return std::unexpected(Wrapf(fileio::PathError("stat", file, errno), "read llm config"));
  }
  // The limit is 4194304 bytes, and a file of exactly that size is still read.
  if (st.st_size > static_cast<off_t>(kMaxLLMConfigBytes)) {
    return std::unexpected(Errorf("read llm config: {} is larger than {} bytes", file, kMaxLLMConfigBytes));
  }
  auto text = fileio::ReadFile(file);
  if (!text) {
    // The file can disappear between stat and the read; that is treated like a file that was never
    // there.
    if (Is(text.error(), fileio::ErrNotExist())) return LLMConfig{};
    return std::unexpected(Wrapf(text.error(), "read llm config"));
  }
  auto config = ParseLLMConfig(*text);
  if (!config) return std::unexpected(Wrapf(config.error(), "parse llm config"));
  return config;
}

}  // namespace

Result<LLMConfig> ParseLLMConfig(std::string_view text) {
  // Done on the raw text, before the parser builds anything from it.
  if (NestedDeeperThan(text, kMaxLLMConfigDepth)) {
    return std::unexpected(Errorf("nesting deeper than {} levels", kMaxLLMConfigDepth));
  }
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  LLMConfig config;
  if (doc->is_null()) return config;
  if (!doc->is_object()) return std::unexpected(json::UnmarshalError(*doc, "llm config"));
  for (const auto& [name, value] : doc->items()) {
    auto provider = DecodeProvider(value, name);
    if (!provider) return std::unexpected(provider.error());
    config[name] = std::move(*provider);
  }
  return config;
}

std::string EncodeLLMConfig(const LLMConfig& config) {
  // The ordered document keeps keys as inserted: the eight known ones first, then those of extra,
  // which its map already sorts.
  json::OrderedJson doc = json::OrderedJson::object();
  for (const auto& [name, p] : config) {
    json::OrderedJson entry = {
        {"api_key", p.api_key}, {"base_url", p.base_url}, {"enable", p.enable}, {"max_tokens", p.max_tokens},
        {"model", p.model},     {"type", p.type},         {"name", p.name},     {"default", p.is_default},
    };
    for (const auto& [key, text] : p.extra) {
      // Our own encoding of a parsed value: it parses back.
      entry[key] = json::ParseOrdered(text).value_or(nullptr);
    }
    doc[name] = std::move(entry);
  }
  return json::Encode(doc, {.indent = 2});
}

// Capitals sort before small letters, so "Pelmarook" wins when both it and "pelmarook" exist.
// Returning the existing spelling keeps SyncConfig from adding a second entry.
std::string LLMProviderField(const LLMConfig& config) {
  for (const auto& [name, p] : config) {
    if (EqualFold(name, "pelmarook")) return name;
  }
  return "pelmarook";
}

// The pointer leads into config and is valid only while that entry exists.
const LLMProvider* DefaultLLMProvider(const LLMConfig& config) {
  for (const auto& [name, p] : config) {
    if (p.enable && p.is_default) return &p;
  }
  return nullptr;
}

Status SyncConfig() {
  std::string api = Getenv("PELMAROOK_API");
  std::string key = Getenv("PELMAROOK_API_KEY");
  std::string model = Getenv("PELMAROOK_MODEL");

  const std::string& config_dir = common::Paths().ConfigDir;
  // Without a home directory there is no place for the file; never fall
  // back on the working directory.
  if (!path::IsAbs(config_dir)) {
    return std::unexpected(Errorf("mkdir config dir: {} is not an absolute path", Quote(config_dir)));
  }
  std::string dir = path::Join({config_dir, "config"});
  if (auto st = fileio::MkdirAll(dir, 0755); !st) return std::unexpected(Wrapf(st.error(), "mkdir config dir"));
  std::string file = path::Join({dir, "llm.json"});
  auto config = ReadLLMConfig(file);
  if (!config) return std::unexpected(config.error());

  std::string field = LLMProviderField(*config);
  auto existing = config->find(field);
  // An enabled entry is left alone even when the environment names another address; an absent or
  // disabled one is written anew, but only when there is an address.
  bool usable = existing != config->end() && existing->second.enable;
  if (!usable && !api.empty()) {
    (*config)[field] = LLMProvider{
        .api_key = key,
        .base_url = PelmarookBaseURL(api),
        .enable = true,
        .max_tokens = 12000,
        .model = model.empty() ? "auto" : model,
        .type = "pelm",
        .name = "",
        .is_default = true,
        .extra = {},
    };
    // Replaced as a whole, so a reader never sees a truncated file.
    if (auto st = WriteFileAtomic(file, EncodeLLMConfig(*config), 0600); !st) {
      return std::unexpected(Wrapf(st.error(), "write llm config"));
    }
  }

  // Searched after the possible rewrite. An enabled default called "alpha" sorts before
  // "pelmarook" and is exported even if the latter was just added; with no default, the OPENAI_
  // variables stay as they are.
  if (const LLMProvider* p = DefaultLLMProvider(*config)) {
    ::setenv("OPENAI_API_KEY", p->api_key.c_str(), 1);
    ::setenv("OPENAI_BASE_URL", p->base_url.c_str(), 1);
    ::setenv("OPENAI_MODEL", p->model.c_str(), 1);
  }
  return {};
}

}  // namespace tulm::dazazuz
