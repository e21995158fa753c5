// Provider sets as the desktop application sends them: the body of
// `PUT /providers` and the items of the provider routes. Keys match without
// regard to letter case (an exact match first, the last key of several
// winning); keys of other names are ignored.
#ifndef TULM_INTERNAL_GATEWAY_PROVIDER_INPUT_H_
#define TULM_INTERNAL_GATEWAY_PROVIDER_INPUT_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/gateway/config.h"

namespace tulm::gateway {

struct ProviderInputItem {
  std::string name;
  Provider provider;  // as sent, not yet validated
  bool is_default = false;
};
Result<ProviderInputItem> DecodeProviderInputItem(const json::OrderedJson& value);

struct ProviderSetInput {
  std::string default_name;  // `default`, else `defaultProvider`
  std::vector<ProviderInputItem> items;
};
// An array of items in order, or an object of items keyed by name (an item
// without a name takes its key); any other `providers` value is no items.
Result<ProviderSetInput> DecodeProviderSetInput(const json::OrderedJson& body);

// The validated set and its default: later items of one (trimmed) name
// replace earlier ones, the last item marked default wins, and a default
// that names nothing in a non-empty set gives way to the bytewise-first name.
Result<Config> BuildProviderSet(const ProviderSetInput& input);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_PROVIDER_INPUT_H_
