// Custom and Codex tools for providers served through the chat fallback.
// Chat completions know only function tools, so before a Responses request
// goes upstream its custom and namespace tools become function tools and its
// custom tool calls become function calls; in the reply (whole or streamed)
// the function calls of custom tools are turned back into custom tool calls.
#ifndef TULM_INTERNAL_GATEWAY_TOOLADAPT_H_
#define TULM_INTERNAL_GATEWAY_TOOLADAPT_H_

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/gateway/config.h"
#include "internal/gateway/request.h"

namespace tulm::gateway {

// True for a provider whose Responses requests go through chat completions:
// kind "openai-compatible" without native Responses, and kind "anthropic".
bool IsChatFallbackProvider(const Config& config, const std::string& provider);

// The Responses request as a chat fallback provider gets it (the same record
// for any other provider): additional-tools items hoisted into the tools,
// namespace tools flattened, custom tools and calls in function form, items
// without a chat form dropped, instructions as a leading system item. The raw
// body is left as it is.
ResponsesRequestPtr NormalizeResponsesForChatFallback(const Config& config, const ResponsesRequestPtr& request);

struct HoistedTools {
  Json kept;   // the other input items, in order
  Json tools;  // tools of the additional-tools items, in chat fallback form
};
HoistedTools HoistCodexAdditionalTools(const Json& items);
// Tools found in additional-tools items: only named function tools and
// custom tools survive, namespaces are flattened.
Json CodexToolsForChatFallback(const Json& tools);
// The request's own tools: custom tools in function form, namespaces
// flattened, every other tool unchanged.
Json CustomToolsForChat(const Json& tools);
// The function form of a custom tool; nothing without a usable name.
std::optional<Json> CustomToolAsFunction(const Json& tool);
// A custom tool call (or its output) of the history in function form.
Json CustomHistoryForChat(const Json& item);

// The custom tool names of one request and the output items restored so far;
// used by the one task that writes that request's reply.
class CustomToolAdapter {
 public:
  explicit CustomToolAdapter(std::set<std::string> names) : names_(std::move(names)) {}

  const std::set<std::string>& names() const { return names_; }
  bool IsRestoredItem(const std::string& id) const { return items_.contains(id); }
  void AddRestoredItem(const std::string& id) { items_.insert(id); }

 private:
  std::set<std::string> names_;
  std::set<std::string> items_;
};

// The adapter for a request, or null when the request has no custom tool or
// its provider is no chat fallback provider.
std::unique_ptr<CustomToolAdapter> NewCustomToolAdapter(const Config& config, const ResponsesRequest* request);

// The values to send in place of `value` (a whole Responses reply or one
// stream event): none, one or two. Without an adapter, or for a value that is
// no object, the value alone.
Result<std::vector<Json>> RestoreJSON(CustomToolAdapter* adapter, Json value);
// Turns one output item back into a custom tool call when it is a function
// call of a custom tool; on error the item is left unchanged.
Status RestoreItem(CustomToolAdapter& adapter, Json& item, bool just_added);
// The custom input held by function-call arguments.
Result<std::string> CustomInput(const Json& arguments);

// Restores the events of one Responses stream. With an adapter every event
// written is numbered 0, 1, 2, ... (restoring drops and splits events);
// without one events pass unchanged.
class ResponsesStreamRestorer {
 public:
  explicit ResponsesStreamRestorer(std::unique_ptr<CustomToolAdapter> adapter) : adapter_(std::move(adapter)) {}

  struct Output {
    std::vector<Json> events;
    // A restore failed: `events` holds the stream error event; write it and
    // end the stream.
    bool stop = false;
  };
  Output Next(Json event);

 private:
  std::unique_ptr<CustomToolAdapter> adapter_;
  int64_t sequence_ = 0;
};

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_TOOLADAPT_H_
