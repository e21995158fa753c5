/*
 * Keeps header fields in one ordered list and finds names in it regardless of case, by a walk
 * while the list is short and through a hash index once it has grown. Lookups and changes first
 * ask Spelling whether the name is there, except an indexed Add, which goes to the index itself.
 * Query splits the raw query before it decodes, so an escaped '&' or '=' stays part of its name or
 * value.
 */
#include "internal/httpserver/http.h"

#include "base/strings.h"
#include "base/url.h"

namespace tulm::http {

namespace {

// The Add that stores field number 32 builds the index; until then a lookup passes at most 31
// fields.
constexpr size_t kIndexFrom = 32;

}  // namespace

const std::string* Header::Spelling(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(AsciiLower(name));
    return it == index_.end() ? nullptr : &it->second;
  }
  for (const auto& field : fields_) {
    if (AsciiEqualFold(field.first, name)) return &field.first;
  }
  return nullptr;
}

std::string Header::Get(std::string_view name) const {
  if (Spelling(name) == nullptr) return "";
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  if (Spelling(name) == nullptr) return out;
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const { return Spelling(name) != nullptr; }

void Header::Set(std::string_view name, std::string_view value) {
  if (Spelling(name) == nullptr) {
    Add(name, value);
    return;
  }
  bool replaced = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!AsciiEqualFold(it->first, name)) {
      ++it;
    } else if (!replaced) {
      it->second = std::string(value);
      replaced = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
}

void Header::Add(std::string_view name, std::string_view value) {
  if (!index_.empty()) {
    auto [it, inserted] = index_.try_emplace(AsciiLower(name), name);
    fields_.emplace_back(it->second, std::string(value));
    return;
  }
  const std::string* spelling = Spelling(name);
  // The conditional copies the spelling first: the pointer leads into fields_, whose storage
  // emplace_back may move.
  fields_.emplace_back(spelling != nullptr ? *spelling : std::string(name), std::string(value));
  if (fields_.size() >= kIndexFrom) {
    for (const auto& field : fields_) index_.try_emplace(AsciiLower(field.first), field.first);
  }
}

void Header::Del(std::string_view name) {
  if (Spelling(name) == nullptr) return;
  std::erase_if(fields_, [&](const auto& field) { return AsciiEqualFold(field.first, name); });
  // Left in, the entry would make Has report a deleted name and give the next Add its old
  // spelling.
  if (!index_.empty()) index_.erase(AsciiLower(name));
}

std::multimap<std::string, std::string> Request::Query() const {
  std::multimap<std::string, std::string> out;
  for (const std::string& pair : Split(raw_query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' eq is npos and substr takes the whole pair: "flag" is a name with an empty
    // value.
    std::string_view key = std::string_view(pair).substr(0, eq);
    std::string_view value = eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1);
    auto k = url::QueryUnescape(key);
    auto v = url::QueryUnescape(value);
    // A pair that does not decode is dropped; the rest of the query stays usable.
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace tulm::http
