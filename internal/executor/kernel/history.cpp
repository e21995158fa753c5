/*
 * Rebuilds the model's message list (user, assistant and tool items) from session events.
 * TulmKernelHistory parses the events that count into updates with sequence numbers, starts from
 * the latest compaction if there is one, appends the updates after it and trims the result to a
 * byte budget. Updates become items in HistoryBuilder, which collects assistant drafts, calls and
 * results until a user message or the end flushes them, so the order in which updates are fed
 * decides the order of items. CompactionSeed builds the starting items from one compaction's
 * params alone.
 */
#include "internal/executor/kernel/history.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json.h"
#include "internal/acp/readers.h"
#include "internal/sessionstore/track.h"

namespace tulm::executor::kernel {

using json::Member;

namespace {

// Draft key for updates that name no message; it also appears as the `id` of the assistant item
// made from them.
constexpr std::string_view kDefaultDraft = "default";

std::string Text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Zero stands for "no number": absent, zero and negative values all give 0, and UpdateSeq then
// tries the next place.
int64_t Positive(const Json* value) {
  if (value == nullptr) return 0;
  int64_t n = acp::ParseSeq(*value);
  return n > 0 ? n : 0;
}

// The sort key: `_meta.tulm.seq`, else `_meta.seq`, else `seq`.
int64_t UpdateSeq(const Json& update) {
  const Json* meta = Member(update, "_meta");
  if (meta != nullptr && meta->is_object()) {
    const Json* tulm = Member(*meta, "tulm");
    if (tulm != nullptr && tulm->is_object()) {
      if (int64_t n = Positive(Member(*tulm, "seq"))) return n;
    }
    if (int64_t n = Positive(Member(*meta, "seq"))) return n;
  }
  return Positive(Member(update, "seq"));
}

// A flag of the update: from `_meta.tulm` when that is an object, else from
// `_meta` itself.
const Json* Flag(const Json& update, std::string_view key) {
  const Json* meta = Member(update, "_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const Json* tulm = Member(*meta, "tulm");
  // Only one place is searched: with {"pinned": true, "tulm": {"seq": 3}} as `_meta`, `pinned` is
  // not found, because the `tulm` object hides the outer members.
  return Member(tulm != nullptr && tulm->is_object() ? *tulm : *meta, key);
}

bool FlagTrue(const Json& update, std::string_view key) {
  const Json* flag = Flag(update, key);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// An explicit null counts as absent, so a null `rawOutput` lets `content` supply the result text.
bool Present(const Json* value) { return value != nullptr && !value->is_null(); }

// The outcome of a finished tool call, held in a draft until Flush writes it behind the assistant
// item that made the call.
struct ToolResult {
  std::string text;
  bool is_error = false;
  bool truncated = false;
  Json original_bytes;  // null: absent
  Json duration_ms;
};

// One assistant message being put together. Text and thought hold the latest snapshot; outputs are
// keyed by tool call id, so a second result for the same call replaces the first.
struct Draft {
  std::string id;
  std::string text;
  std::string thought;
  std::map<int64_t, Json> calls;  // by call index
  std::map<std::string, ToolResult> outputs;
};

Json ToolItem(const std::string& tool_call_id, const ToolResult& result, bool paired) {
  Json item = {{"role", "tool"},
               {"toolCallId", tool_call_id},
               {"content", result.text},
               {"isError", result.is_error}};
  // A result written without its assistant item carries just the four base members; the size,
  // duration and truncation details go with paired results.
  if (!paired) return item;
  if (result.truncated) item["truncated"] = true;
  if (!result.original_bytes.is_null()) item["originalBytes"] = result.original_bytes;
  if (!result.duration_ms.is_null()) item["durationMs"] = result.duration_ms;
  return item;
}

class HistoryBuilder {
 public:
  void Add(const Json& update) {
    std::string kind = Text(Member(update, "sessionUpdate"));
    if (kind == "user_message") {
      // Everything collected so far belongs before this user message, so it must be written out
      // first.
      Flush();
      Json item = {{"role", "user"}, {"text", ContentText(update)}};
      if (FlagTrue(update, "pinned")) item["pinned"] = true;
      if (FlagTrue(update, "summary")) item["summary"] = true;
      out_.push_back(std::move(item));
    } else if (kind == "agent_message") {
      std::string id = Text(Member(update, "messageId"));
      // Assigned, not appended: a later snapshot of the same message replaces the earlier text,
      // and an empty one clears it.
      DraftOf(id.empty() ? std::string(kDefaultDraft) : id).text = ContentText(update);
    } else if (kind == "agent_thought") {
      std::string owner = Text(Flag(update, "ownerMessageId"));
      // The owner is `ownerMessageId`, else the thought's own `messageId`, else the default draft.
      // An owner flag that says "default" is treated as if none were given, so a thought with
      // `messageId` "m1" still goes to draft "m1".
      if (owner.empty()) owner = kDefaultDraft;
      std::string own = Text(Member(update, "messageId"));
      if (owner == kDefaultDraft && !own.empty()) owner = own;
      DraftOf(owner).thought = ContentText(update);
    } else if (kind == "tool_call_update") {
      ToolCall(update);
    }
  }

  std::vector<Json> Finish() {
    Flush();
    return std::move(out_);
  }

 private:
  static std::string ContentText(const Json& update) {
    const Json* content = Member(update, "content");
    return content == nullptr ? std::string() : ExtractContentText(*content);
  }

  // Drafts must be created here and nowhere else: the map sorts by id, and order_ is what
  // remembers the order of first appearance that Flush follows. The returned reference stays valid
  // when more drafts are added, as std::map does not move its elements.
  Draft& DraftOf(const std::string& id) {
    auto [it, created] = drafts_.try_emplace(id);
    if (created) {
      it->second.id = id;
      order_.push_back(id);
    }
    return it->second;
  }

  void ToolCall(const Json& update) {
    std::string id = Text(Member(update, "toolCallId"));
    if (id.empty()) return;
    std::string status = Text(Member(update, "status"));
    // A finished call only records its result; the call entry itself comes from an earlier update
    // that was not yet done.
    if (acp::IsToolCallDone(status)) {
      Result(id, status, update);
      return;
    }
    Json call = {{"id", id}, {"toolCallId", id}};
    const Json* title = Member(update, "title");
    const Json* kind = Member(update, "kind");
    const Json* raw_input = Member(update, "rawInput");
    // A progress snapshot of a call already held updates that call.
    for (const std::string& draft_id : order_) {
      // All drafts are searched, since a progress update need not name the message under which the
      // call was first held.
      for (auto& [index, held] : drafts_[draft_id].calls) {
        if (Text(Member(held, "toolCallId")) != id) continue;
        // Only members present in the update change the held call, so a bare status update leaves
        // name and input as they were. The paired keys, `name` with `title` and `rawInput` with
        // `raw_input`, are kept equal.
        if (title != nullptr) held["name"] = held["title"] = Text(title);
        if (kind != nullptr) {
          std::string k = Text(kind);
          held["kind"] = k.empty() ? "execute" : k;
        }
        if (raw_input != nullptr) held["rawInput"] = held["raw_input"] = *raw_input;
        return;
      }
    }
    std::string name = Text(title);
    std::string k = Text(kind);
    call["name"] = name;
    call["title"] = name;
    call["kind"] = k.empty() ? "execute" : k;
    Json input = raw_input != nullptr ? *raw_input : Json();
    call["rawInput"] = input;
    call["raw_input"] = std::move(input);

    std::string owner = Text(Flag(update, "messageId"));
    Draft& draft = DraftOf(owner.empty() ? std::string(kDefaultDraft) : owner);
    // A missing or negative index becomes the number of calls already held, so a draft whose calls
    // carry no index numbers them 0, 1, 2 as they arrive.
    int64_t index = -1;
    if (const Json* ci = Flag(update, "callIndex"); Present(ci)) index = acp::ParseSeq(*ci);
    if (index < 0) index = static_cast<int64_t>(draft.calls.size());
    draft.calls[index] = std::move(call);
  }

  void Result(const std::string& id, const std::string& status, const Json& update) {
    const Json* raw_output = Member(update, "rawOutput");
    const Json* value = Present(raw_output) ? raw_output : Member(update, "content");
    ToolResult result;
    result.text = value == nullptr ? std::string() : ExtractContentText(*value);
    const Json* is_error = Flag(update, "isError");
    // A boolean `isError` flag outranks the status: "failed" with `isError` false is recorded as
    // no error. Without the flag, only "failed" counts as an error.
    result.is_error = is_error != nullptr && is_error->is_boolean() ? is_error->get<bool>()
                                                                   : status == "failed";
    if (const Json* t = Flag(update, "truncated"); t != nullptr && t->is_boolean()) {
      result.truncated = t->get<bool>();
    }
    if (const Json* b = Flag(update, "originalBytes"); Present(b)) result.original_bytes = *b;
    if (const Json* d = Flag(update, "durationMs"); Present(d)) result.duration_ms = *d;

    std::string owner = Text(Flag(update, "messageId"));
    // Looked up with find, so a result never creates a draft. An empty or unknown owner falls to
    // the draft created last; with no draft pending, the item is written at once, which keeps its
    // place in the output.
    auto named = drafts_.find(owner);
    if (named != drafts_.end()) {
      named->second.outputs[id] = std::move(result);
    } else if (!order_.empty()) {
      drafts_[order_.back()].outputs[id] = std::move(result);
    } else {
      out_.push_back(ToolItem(id, result, false));
    }
  }

  void Flush() {
    for (const std::string& id : order_) {
      Draft& draft = drafts_[id];
      // A draft that received only empty snapshots and no call yields no assistant item.
      if (draft.text.empty() && draft.thought.empty() && draft.calls.empty()) continue;
      Json item = {{"role", "assistant"}, {"id", draft.id}};
      if (!draft.text.empty()) item["text"] = draft.text;
      if (!draft.thought.empty()) item["thought"] = draft.thought;
      if (!draft.calls.empty()) {
        Json calls = Json::array();
        for (const auto& [index, call] : draft.calls) calls.push_back(call);
        item["toolCalls"] = std::move(calls);
      }
      out_.push_back(std::move(item));
      // Tool items follow their assistant item directly, in call index order.
      // CompactHistoryFallback relies on this adjacency to keep a call and its results together.
      for (const auto& [index, call] : draft.calls) {
        std::string call_id = Text(Member(call, "id"));
        if (call_id.empty()) call_id = Text(Member(call, "toolCallId"));
        auto result = draft.outputs.find(call_id);
        if (result != draft.outputs.end()) out_.push_back(ToolItem(call_id, result->second, true));
      }
    }
    // Both are cleared together: an id left in order_ would make operator[] bring back an empty
    // draft at the next flush.
    drafts_.clear();
    order_.clear();
  }

  std::map<std::string, Draft> drafts_;
  std::vector<std::string> order_;
  std::vector<Json> out_;
};

// HistoryBuilder would ignore these kinds as well; dropping them beforehand keeps streamed pieces
// out of the sort.
bool IsChunkKind(std::string_view kind) {
  return kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
         kind == "user_message_chunk" || kind == "tool_call_content_chunk";
}

bool BoolTrue(const Json& item, std::string_view key) {
  const Json* v = Member(item, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::vector<Json> MessagesFromACPUpdates(const std::vector<Json>& updates, bool by_seq) {
  // Pointers into `updates`, so sorting moves small pairs and copies no JSON.
  std::vector<std::pair<int64_t, const Json*>> kept;
  kept.reserve(updates.size());
  for (const Json& update : updates) {
    if (!update.is_object()) continue;
    if (IsChunkKind(Text(Member(update, "sessionUpdate")))) continue;
    kept.emplace_back(by_seq ? UpdateSeq(update) : 0, &update);
  }
  if (by_seq) {
    // Stable, so updates with equal numbers keep the order given, and those without a number (0)
    // come first: 5, 0, 3, 3 becomes 0, 3, 3, 5 with the two threes unswapped.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  HistoryBuilder builder;
  for (const auto& [seq, update] : kept) builder.Add(*update);
  return builder.Finish();
}

// Walks nested content recursively. In an object a string `text` wins over `content`; array parts
// are joined with no separator, so [{"text": "a"}, {"content": "b"}] gives "ab". Numbers, booleans
// and null give an empty string.
std::string ExtractContentText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (const Json* text = Member(value, "text"); text != nullptr && text->is_string()) {
      return text->get<std::string>();
    }
    if (const Json* content = Member(value, "content")) return ExtractContentText(*content);
    return {};
  }
  std::string out;
  if (value.is_array()) {
    for (const Json& item : value) out += ExtractContentText(item);
  }
  return out;
}

// The size is that of the encoded JSON, with keys, quotes and escapes, not of the text alone.
int64_t EstimateMessageBytes(const Json& item) {
  if (item.is_null()) return 0;
  return static_cast<int64_t>(json::Encode(item).size());
}

// Returns the items unchanged when they fit. Otherwise it keeps pinned items and summaries from
// the front and the newest remaining blocks from the back, with a note in between for what was
// dropped. A budget of zero or less means the default one.
std::vector<Json> CompactHistoryFallback(std::vector<Json> items, int64_t budget) {
  if (items.empty()) return {};
  if (budget <= 0) budget = kTulmKernelHistoryBudget;
  std::vector<int64_t> sizes;
  sizes.reserve(items.size());
  int64_t total = 0;
  for (const Json& item : items) {
    sizes.push_back(EstimateMessageBytes(item));
    total += sizes.back();
  }
  if (total <= budget) return items;

  struct Sized {
    Json item;
    int64_t bytes;
  };
  std::vector<Sized> protected_items, rest;
  for (size_t i = 0; i < items.size(); ++i) {
    Json& item = items[i];
    bool summary = BoolTrue(item, "summary");
    // The note of an earlier truncation has `summary` set too; without this test it would be kept
    // as protected, and notes would pile up with repeated passes.
    if (summary && Text(Member(item, "summaryKind")) == "truncation") continue;
    if (BoolTrue(item, "pinned") || summary) {
      protected_items.push_back({std::move(item), sizes[i]});
    } else {
      rest.push_back({std::move(item), sizes[i]});
    }
  }

  // The reserve is held back from the budget. Two items may still go over the limit, because they
  // are taken whatever their size: the first protected item and the newest block.
  const int64_t limit = budget - kTulmKernelHistoryReserve;
  int64_t kept_protected = 0;
  size_t keep = 0;
  for (const Sized& p : protected_items) {
    // With a limit of 100 and protected sizes 60, 30 and 20, the first two are kept (90), the
    // third would reach 110 and ends the loop, and room is 10. Later protected items are not
    // tried, even smaller ones.
    if (keep > 0 && kept_protected + p.bytes > limit) break;
    kept_protected += p.bytes;
    ++keep;
  }
  const int64_t room = std::max<int64_t>(0, limit - kept_protected);

  // An assistant item and the tool items right after it stay together.
  std::vector<std::pair<size_t, size_t>> blocks;  // [begin, end) in rest
  for (size_t i = 0; i < rest.size();) {
    size_t end = i + 1;
    if (Text(Member(rest[i].item, "role")) == "assistant") {
      while (end < rest.size() && Text(Member(rest[end].item, "role")) == "tool") ++end;
    }
    // A user item, or a tool item with no assistant item before it, forms a block of its own.
    blocks.emplace_back(i, end);
    i = end;
  }
  // Walks back from the newest block until one does not fit. Blocks of 40, 30 and 50 bytes with a
  // room of 90 take 50 and 30 (80); 40 more would make 120, so first_taken ends at 1, the count of
  // blocks dropped.
  size_t first_taken = blocks.size();
  int64_t used = 0;
  while (first_taken > 0) {
    auto [begin, end] = blocks[first_taken - 1];
    int64_t bytes = 0;
    for (size_t i = begin; i < end; ++i) bytes += rest[i].bytes;
    if (first_taken < blocks.size() && used + bytes > room) break;
    used += bytes;
    --first_taken;
  }

  // Protected items move ahead of the note and the tail, wherever they stood before. The number in
  // the note counts blocks, so an assistant item with its tool items is one turn.
  std::vector<Json> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(protected_items[i].item));
  if (first_taken > 0) {
    out.push_back({{"role", "user"},
                   {"text", "[Compacted context: " + std::to_string(first_taken) +
                                " previous turns truncated to preserve 4MB safety budget]"},
                   {"summary", true},
                   {"summaryKind", "truncation"}});
  }
  if (first_taken < blocks.size()) {
    // Blocks cover `rest` without gaps, so copying from the start of the first kept block to the
    // end takes exactly the kept ones.
    for (size_t i = blocks[first_taken].first; i < rest.size(); ++i) {
      out.push_back(std::move(rest[i].item));
    }
  }
  return out;
}

// Reads three kinds of event into one form: an update object and its sequence number. An empty
// update means the event has nothing to replay. Params may be typed or plain JSON, and both shapes
// are read.
HistoryEventUpdate ParseHistoryEvent(const acp::SessionEvent& event) {
  const acp::Params& params = event.params;
  if (event.method == kMethodHistoryCompacted) {
    const Json* data = nullptr;
    if (const acp::CustomParams* custom = params.AsCustomParams()) {
      data = &custom->data;
    } else if (const Json* raw = params.AsJson()) {
      data = Member(*raw, "data");
    }
    if (data == nullptr || !data->is_object()) return {std::nullopt, event.seq};
    int64_t seq = event.seq;
    if (const Json* meta = Member(*data, "_meta"); meta != nullptr) {
      if (const Json* tulm = Member(*meta, "tulm"); tulm != nullptr) {
        // The compaction's own positive number takes the place of the event's.
        if (int64_t n = Positive(Member(*tulm, "seq"))) seq = n;
      }
    }
    return {*data, seq};
  }
  if (event.method == acp::kMethodSessionPrompt) {
    Json content = Json::array();
    // A prompt is rewritten as a `user_message` update, so HistoryBuilder needs no separate case
    // for it. Typed prompt blocks are reduced to their text value, while a raw prompt list is
    // passed on whole.
    Json meta = Json::object();
    if (const acp::PromptRequest* prompt = params.AsPromptRequest()) {
      if (prompt->prompt) {
        for (const acp::ContentBlock& block : *prompt->prompt) {
          content.push_back({{"type", "text"}, {"text", block.TextValue()}});
        }
      }
      if (prompt->meta.is_object()) meta = prompt->meta;
    } else if (const Json* raw = params.AsJson()) {
      if (const Json* list = Member(*raw, "prompt"); list != nullptr && list->is_array()) {
        content = *list;
      }
      if (const Json* m = Member(*raw, "_meta"); m != nullptr && m->is_object()) meta = *m;
    }
    // Indexing adds a null member when `tulm` is missing, and a value that is not an object is
    // replaced, so the number can be written below. The reference points into `meta` and must not
    // be used once that is moved into the update.
    Json& tulm = meta["tulm"];
    if (!tulm.is_object()) tulm = Json::object();
    int64_t seq = Positive(Member(tulm, "seq"));
    // A prompt without its own number takes the event's: with event.seq 12, `_meta.tulm.seq`
    // becomes 12, where UpdateSeq looks first.
    if (seq == 0) {
      seq = event.seq;
      tulm["seq"] = seq;
    }
    Json update = {{"sessionUpdate", "user_message"},
                   {"content", std::move(content)},
                   {"_meta", std::move(meta)}};
    return {std::move(update), seq};
  }
  acp::UpdateAndSeqResult found = acp::UpdateAndSeq(params);
  if (!found.found()) return {std::nullopt, event.seq};
  // Zero again means that the update brought no number of its own.
  return {*found.update(), found.seq() != 0 ? found.seq() : event.seq};
}

std::vector<Json> TulmKernelHistory(const std::vector<acp::SessionEvent>& events) {
  struct Kept {
    // Points into the caller's list, which outlives this local record.
    const acp::SessionEvent* event;
    HistoryEventUpdate parsed;
    bool compaction;
  };
  std::vector<Kept> kept;
  for (const acp::SessionEvent& event : events) {
    bool compaction = event.method == kMethodHistoryCompacted;
    // Compactions and prompts are let through by method; other events must belong to the model
    // track.
    if (!compaction && event.method != acp::kMethodSessionPrompt &&
        !sessionstore::IsModelTrack(event.method, event.params)) {
      continue;
    }
    kept.push_back({&event, ParseHistoryEvent(event), compaction});
  }
  if (kept.empty()) return {};

  // Points into `kept`, which must not grow from here on.
  const Kept* latest = nullptr;
  int64_t best_seq = -1, best_ordinal = -1;
  for (const Kept& k : kept) {
    if (!k.compaction || !k.parsed.update) continue;
    int64_t ordinal = k.event->ordinal;
    // Ordinals decide when both events have one, and sequence numbers otherwise, with the ordinal
    // breaking ties. A compaction with ordinal 9 and seq 40 thus beats one with ordinal 7 and seq
    // 90. The starting values of -1 let the first usable compaction win by its seq.
    bool later = ordinal > 0 && best_ordinal > 0
                     ? ordinal > best_ordinal
                     : k.parsed.seq > best_seq || (k.parsed.seq == best_seq && ordinal > best_ordinal);
    if (later) {
      latest = &k;
      best_seq = k.parsed.seq;
      best_ordinal = ordinal;
    }
  }

  std::vector<Json> history;
  if (latest != nullptr) {
    const Json& data = *latest->parsed.update;
    std::vector<Json> replacement;
    if (const Json* list = Member(data, "replacementHistory"); list != nullptr && list->is_array()) {
      for (const Json& update : *list) {
        if (update.is_object()) replacement.push_back(update);
      }
    }
    history = MessagesFromACPUpdates(replacement);
    // With no messages from the replacement list, the compaction's text stands in as a single
    // item, `message` before `summary`. Its `summary` mark makes the trimming below treat it as
    // protected.
    if (history.empty()) {
      std::string text;
      if (const Json* message = Member(data, "message")) text = ExtractContentText(*message);
      if (text.empty()) {
        if (const Json* summary = Member(data, "summary")) text = ExtractContentText(*summary);
      }
      if (!text.empty()) {
        history.push_back(
            {{"role", "user"}, {"text", text}, {"summary", true}, {"summaryKind", "llm"}});
      }
    }
  }

  // The tail keeps the store's order: each prompt stands before the
  // messages of its own turn, whatever numbers the kernel gave them.
  std::vector<Json> tail;
  for (Kept& k : kept) {
    if (k.compaction || !k.parsed.update) continue;
    if (latest != nullptr) {
      int64_t ordinal = k.event->ordinal;
      // The same rule as for choosing the compaction: ordinals when both are known, else sequence
      // numbers. Events at or before the compaction are skipped, since its replacement or summary
      // stands for them.
      bool after = ordinal > 0 && best_ordinal > 0 ? ordinal > best_ordinal : k.parsed.seq > best_seq;
      if (!after) continue;
    }
    tail.push_back(std::move(*k.parsed.update));
  }
  for (Json& item : MessagesFromACPUpdates(tail, false)) history.push_back(std::move(item));
  if (history.empty()) return history;
  return CompactHistoryFallback(std::move(history), kTulmKernelHistoryBudget);
}

std::vector<Json> CompactionSeed(const Json& params) {
  const Json* list = Member(params, "replacementHistory");
  // A non-empty list alone decides the result; the text members are read only when the list is
  // missing or empty.
  if (list != nullptr && list->is_array() && !list->empty()) {
    std::vector<Json> updates;
    for (const Json& update : *list) {
      if (update.is_object()) updates.push_back(update);
    }
    return MessagesFromACPUpdates(updates);
  }
  std::string text;
  if (const Json* message = Member(params, "message")) text = ExtractContentText(*message);
  if (text.empty()) {
    if (const Json* summary = Member(params, "summary")) text = ExtractContentText(*summary);
  }
  // No text at all gives an empty seed rather than an empty user item.
  if (text.empty()) return {};
  return {Json{{"role", "user"}, {"text", text}, {"summary", true}}};
}

}  // namespace tulm::executor::kernel
