#include "internal/httpserver/http.h"

#include "base/strings.h"

namespace tulm::http {

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (AsciiEqualFold(field.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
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
  if (!replaced) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  for (const auto& field : fields_) {
    if (AsciiEqualFold(field.first, name)) {
      fields_.emplace_back(field.first, std::string(value));
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return AsciiEqualFold(field.first, name); });
}

std::multimap<std::string, std::string> Request::Query() const {
  std::multimap<std::string, std::string> out;
  for (const std::string& pair : Split(raw_query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = std::string_view(pair).substr(0, eq);
    std::string_view value = eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    // A pair that does not decode is dropped; the rest of the query stays usable.
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace tulm::http
