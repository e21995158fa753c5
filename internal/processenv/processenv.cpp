/*
 * Builds filtered copies of an environment list from one copying loop and interchangeable key
 * tests. Filter cuts each entry at its first "=", hands the raw key to a predicate and copies
 * accepted entries unchanged. The sanitizing predicates normalize the key themselves, while
 * Override compares it without that step. Sensitivity is decided by exact name and the child
 * exemption mostly by prefix, which is why ChildEnviron needs a second pass.
 */
#include "internal/processenv/processenv.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

extern char** environ;

namespace tulm::processenv {

namespace {

constexpr std::string_view kLocalAPITokenKey = "TULM_LOCAL_API_TOKEN";

constexpr std::array<std::string_view, 10> kSensitiveKeys = {
    "TULM_PELMAROOK_API_URL", "TULM_PELMAROOK_API_KEY", "TULM_PELMAROOK_REALTIME_URL",
    kLocalAPITokenKey,        "PELMAROOK_API",          "PELMAROOK_API_KEY",
    "PELMAROOK_BASE_URL",     "PELMAROOK_REALTIME_URL", "PELMAROOK_MODEL",
    "OPENAI_API_KEY",
};

constexpr std::array<std::string_view, 5> kChildAllowedPrefixes = {"PELMAROOK_", "TULM_", "OPENAI_",
                                                                   "PIP_", "UV_"};

std::string NormalizeKey(std::string_view key) { return AsciiUpper(TrimSpace(key)); }

// The key of a well-formed entry, or false for an entry without "=".
bool EntryKey(std::string_view entry, std::string_view* key) {
  // The first "=" ends the key, so HOME=/h=with=equals has the key HOME, and =x has an empty key
  // that still counts as well formed.
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  *key = entry.substr(0, eq);
  return true;
}

template <typename Keep>
Environ Filter(const Environ& env, Keep keep) {
  Environ out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    std::string_view key;
    if (EntryKey(entry, &key) && keep(key)) out.push_back(entry);
  }
  return out;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string k = NormalizeKey(key);
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), k) != kSensitiveKeys.end();
}

bool IsChildAllowedKey(std::string_view key) {
  std::string k = NormalizeKey(key);
  // Matched whole, as no prefix covers it: MODEL_PROVIDERS is refused.
  if (k == "MODEL_PROVIDER") return true;
  return std::any_of(kChildAllowedPrefixes.begin(), kChildAllowedPrefixes.end(),
                     [&](std::string_view p) { return k.starts_with(p); });
}

Environ Sanitize(const Environ& env) {
  return Filter(env, [](std::string_view key) { return !IsSensitiveKey(key); });
}

Environ Sanitized() { return Sanitize(Current()); }

Environ SanitizeForChild(const Environ& env) {
  return Filter(
      env, [](std::string_view key) { return !IsSensitiveKey(key) || IsChildAllowedKey(key); });
}

Environ ChildEnviron() {
  // The token starts with TULM_ and so survives SanitizeForChild. Comparing normalized keys here
  // removes tulm_local_api_token as well.
  return Filter(SanitizeForChild(Current()),
                [](std::string_view key) { return NormalizeKey(key) != kLocalAPITokenKey; });
}

Environ Override(const Environ& env, std::string_view key, std::string_view value) {
  Environ out = Filter(env, [&](std::string_view k) { return !EqualFold(k, key); });
  std::string entry(key);
  entry += '=';
  entry += value;
  out.push_back(std::move(entry));
  return out;
}

Environ Current() {
  Environ out;
  // environ itself can be null, for instance after glibc's clearenv, hence the test of e before
  // *e.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tulm::processenv
