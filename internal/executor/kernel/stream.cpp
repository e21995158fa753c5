// The turn stream state of a kernel session and the materialisation of a
// completed turn.
#include "internal/executor/kernel/stream.h"

#include <set>
#include <utility>

#include "base/timeutil.h"
#include "internal/acp/update.h"
#include "internal/executor/base64.h"
#include "internal/executor/kernel/events.h"
#include "internal/executor/kernel/history.h"

namespace tulm::executor::kernel {

using json::TextMember;

namespace {

// These two strings are the first half of a stream key and also the `sessionUpdate` of the whole
// event built from it, so the chunk kinds "agent_message_chunk" and "agent_thought_chunk" must be
// mapped to them before an entry can be looked up.
constexpr std::string_view kAgentMessage = "agent_message";
constexpr std::string_view kAgentThought = "agent_thought";
// RememberTool stores these fields and MergeRememberedTool fills them in. `_meta` is left out
// because it is merged key by key, not replaced. A field missing from this list still passes
// through but is not carried to later updates.
constexpr const char* kToolFields[] = {"title",     "kind",    "status",   "rawInput",
                                       "rawOutput", "content", "locations"};

// Members of `from` written over `into` (made an object first).
void MergeObject(Json& into, const Json& from) {
  // `from` has to be an object, since its iterators are asked for keys.
  if (!into.is_object()) into = Json::object();
  // The merge is one level deep: {"a":{"y":2}} written over {"a":{"x":1}} leaves {"a":{"y":2}}.
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// Updates keep their arrival order, because MaterializeTurnState reads them front to back to place
// the history items.
void TulmKernelSession::RecordTurnUpdate(Json update) {
  if (update.is_null()) return;
  MutexLock lock(&turn_mu);
  turn_updates.push_back(std::move(update));
}

void TulmKernelSession::RecordTurnChunk(std::string_view kind, const Json* message_id) {
  // An id that is not a string counts as no id, so such chunks join a run of chunks without one.
  if (message_id != nullptr && !message_id->is_string()) message_id = nullptr;
  MutexLock lock(&turn_mu);
  if (!turn_updates.empty() && turn_updates.back().is_object()) {
    const Json& last = turn_updates.back();
    auto last_kind = last.find("sessionUpdate");
    auto last_id = last.find("messageId");
    // Two chunks without an id match each other, but a chunk without an id never matches one that
    // has it.
    bool same_id = message_id == nullptr ? last_id == last.end() : last_id != last.end() && *last_id == *message_id;
    // The size check keeps a full update from passing for a chunk entry. A slim entry has exactly
    // `sessionUpdate` plus, when there is one, `messageId`: 2 members with an id, 1 without. An
    // update of the same kind and id that also carries `content` has 3 and does not match.
    if (same_id && last.size() == (message_id != nullptr ? 2u : 1u) && last_kind != last.end() &&
        last_kind->is_string() && last_kind->get_ref<const std::string&>() == kind) {
      return;
    }
  }
  // The text is not stored here. It is gathered in stream_entries, and this entry only marks where
  // in the turn the message was seen.
  Json slim = {{"sessionUpdate", kind}};
  if (message_id != nullptr) slim["messageId"] = *message_id;
  turn_updates.push_back(std::move(slim));
}

// The three go together: a thought id left behind could bind a message of the next turn to a
// thought that happens to reuse the id.
void TulmKernelSession::ClearStream() {
  MutexLock lock(&stream_mu);
  stream_order.clear();
  stream_entries.clear();
  last_thought_id.clear();
}

// ClearStream has released stream_mu by the time turn_mu is taken, so the two locks are never held
// together. Remembered tools and terminals outlive this reset.
void TulmKernelSession::ResetTurnStreamState() {
  ClearStream();
  MutexLock lock(&turn_mu);
  turn_updates.clear();
}

// Unlike ResetTurnStreamState this leaves `turn_updates` alone; the remembered terminals stay as
// well.
void TulmKernelSession::ResetStreamAndTools() {
  ClearStream();
  MutexLock lock(&tools_mu);
  tools.clear();
}

// Adds one chunk to the entry of its kind and id, creating the entry on first sight. The caller
// holds stream_mu, and both public Remember functions differ only in the kind they pass.
void TulmKernelSession::RememberChunkLocked(const std::string& kind, const std::string& message_id,
                                            const acp::ContentBlock& block, const Json& meta) {
  StreamedMessageKey key{kind, message_id};
  // An entry that already exists is left untouched by try_emplace, so `created` is true for the
  // first chunk only. That chunk alone sets the meta and the place in `stream_order`; the `_meta`
  // of later chunks is ignored.
  auto [it, created] = stream_entries.try_emplace(key);
  TulmKernelMessageEntry& entry = it->second;
  if (created) {
    entry.kind = kind;
    entry.id = message_id;
    entry.meta = meta;
    stream_order.push_back(key);
  }
  // This comes before the content checks, so even a chunk with empty text makes its thought the
  // last one or binds the last thought to its message.
  if (kind == kAgentThought) {
    last_thought_id = message_id;
  } else {
    BindLastThoughtOwnerLocked(message_id);
  }
  if (block.text) {
    const std::string& text = block.text->payload.text;
    // Empty text may leave an entry with no content at all, which MaterializeTurnState skips.
    if (text.empty()) return;
    // Only a text block at the very end is extended. "Hel" then "lo" becomes one block "Hello",
    // while text, image, text stays three blocks in that order.
    if (!entry.content.empty() && entry.content.back().text) {
      // Appended in place: the entry's blocks are never shared.
      entry.content.back().text->payload.text += text;
      return;
    }
    // The first text of a run is copied as a whole block; from the chunks appended to it later
    // only the text is taken.
    entry.content.push_back(block);
    return;
  }
  // A chunk whose content gave no block adds nothing: kept, it would make
  // the whole message impossible to write.
  if (block.image || block.audio || block.resource_link || block.resource || !block.other.is_null()) {
    entry.content.push_back(block);
  }
}

void TulmKernelSession::RememberMessageChunk(const std::string& message_id,
                                             const acp::ContentBlock& block, const Json& meta) {
  MutexLock lock(&stream_mu);
  RememberChunkLocked(std::string(kAgentMessage), message_id, block, meta);
}

void TulmKernelSession::RememberThoughtChunk(const std::string& message_id,
                                             const acp::ContentBlock& block, const Json& meta) {
  MutexLock lock(&stream_mu);
  RememberChunkLocked(std::string(kAgentThought), message_id, block, meta);
}

// Gives the most recent thought its message. `last_thought_id` is kept afterwards, so each later
// message comes here again and is stopped by the owner check below.
void TulmKernelSession::BindLastThoughtOwnerLocked(const std::string& message_id) {
  if (last_thought_id.empty()) return;
  auto it = stream_entries.find({std::string(kAgentThought), last_thought_id});
  // The first message wins: after thought T and messages M and N, T belongs to M. The lookup uses
  // find, so an unknown thought does not gain an empty entry.
  if (it != stream_entries.end() && it->second.owner_message_id.empty()) {
    it->second.owner_message_id = message_id;
  }
}

void TulmKernelSession::BindLastThoughtOwner(const std::string& message_id) {
  MutexLock lock(&stream_mu);
  BindLastThoughtOwnerLocked(message_id);
}

// Folds a whole message or thought into its entry, which may already hold chunks, and returns
// copies of the result, so the caller can build the event after stream_mu is released.
PatchedMessage TulmKernelSession::PatchStreamMessage(const std::string& kind,
                                                     const std::string& message_id,
                                                     std::vector<acp::ContentBlock> content,
                                                     bool has_content, const Json& update,
                                                     Json protocol) {
  MutexLock lock(&stream_mu);
  StreamedMessageKey key{kind, message_id};
  auto [it, created] = stream_entries.try_emplace(key);
  TulmKernelMessageEntry& entry = it->second;
  if (created) {
    entry.kind = kind;
    entry.id = message_id;
    stream_order.push_back(key);
  }
  // Keeps MaterializeTurnState from emitting a second whole event for this entry, even when chunks
  // came first.
  entry.has_full_update = true;
  // Without content in the update, the blocks gathered from chunks stay and are returned. With it
  // they are replaced, even by an empty list.
  if (has_content) entry.content = std::move(content);

  const Json* update_meta = nullptr;
  // An object is merged into the held meta, null empties it together with any earlier `protocol`,
  // and a value of another type is ignored.
  if (auto m = update.find("_meta"); m != update.end()) {
    if (m->is_object()) {
      update_meta = &*m;
      if (!entry.meta.is_object()) entry.meta = Json::object();
      // The kernel's own `protocol` and `agent` never stand for ours.
      for (auto member = m->begin(); member != m->end(); ++member) {
        if (member.key() != "protocol" && member.key() != "agent") {
          entry.meta[member.key()] = member.value();
        }
      }
    } else if (m->is_null()) {
      entry.meta = Json::object();
    }
  }
  // This must be read before `entry.meta` is overwritten below, since from then on a `protocol` is
  // there in every case.
  const bool earlier_protocol = entry.meta.is_object() && entry.meta.contains("protocol");
  // Layers are written from weakest to strongest: the update's meta, this update's `protocol`,
  // then the entry's keys. With {"protocol":P1,"first":1} held, an update with {"k":"v"} and
  // protocol P2 gives P1, first, k and the agent.
  Json meta = update_meta != nullptr ? *update_meta : Json::object();
  meta["protocol"] = std::move(protocol);
  // Keys the entry already holds win: a whole message after chunks keeps the
  // first chunk's `protocol`.
  if (entry.meta.is_object()) MergeObject(meta, entry.meta);
  // Set after the merge, so neither the update nor the entry can supply another value.
  meta["agent"] = "tulm";
  entry.meta = std::move(meta);

  // stream_mu is already held here, which is why the Locked variant is called.
  if (kind == kAgentMessage) BindLastThoughtOwnerLocked(message_id);
  bool owner_added = false;
  // A thought has an owner at this point only if a message or BindLastThoughtOwner came after it.
  // A whole thought that arrives before its message goes out without one.
  if (kind == kAgentThought && !entry.owner_message_id.empty()) {
    Json& tulm = entry.meta["tulm"];
    if (!tulm.is_object()) tulm = Json::object();
    // An owner that the meta already names is kept, and `owner_added` then stays false.
    if (!tulm.contains("ownerMessageId")) {
      tulm["ownerMessageId"] = entry.owner_message_id;
      owner_added = true;
      // The protocol copy of this update holds the kernel's `tulm` table,
      // which now names the owner too.
      const Json* params = earlier_protocol ? nullptr : json::Member(entry.meta["protocol"], "params");
      // When an earlier `protocol` was kept, that copy describes a different update and is left as
      // it was.
      if (params != nullptr && params->is_object() && params->contains("update")) {
        Json& copy = entry.meta["protocol"]["params"]["update"];
        auto m = copy.find("_meta");
        if (m != copy.end() && m->is_object()) {
          auto t = m->find("tulm");
          if (t != m->end() && t->is_object()) (*t)["ownerMessageId"] = entry.owner_message_id;
        }
      }
    }
  }
  return {entry.owner_message_id, entry.content, entry.meta, owner_added};
}

// A chunk that cannot be encoded is dropped before the lock is taken and before an entry for the
// tool call is made.
void TulmKernelSession::RememberToolContentChunk(const std::string& tool_call_id,
                                                 const acp::ToolCallContent& item) {
  Result<Json> encoded = acp::ToJson(item);
  if (!encoded) return;
  MutexLock lock(&tools_mu);
  RememberedTool& tool = tools[tool_call_id];
  Json& content = tool.fields["content"];
  // Chunks append only to content that chunks started. If an update set the content to [A], chunk
  // B replaces it with [B], and chunk C then gives [B, C].
  if (tool.chunk_content && content.is_array()) {
    content.push_back(std::move(*encoded));
  } else {
    content = Json::array({std::move(*encoded)});
    tool.chunk_content = true;
  }
}

// Stores what the update carries and leaves the other remembered fields alone; nothing is filled
// into the update here, which is the work of MergeRememberedTool.
void TulmKernelSession::RememberTool(const Json& update) {
  std::string id = TextMember(update, "toolCallId");
  if (id.empty()) return;
  MutexLock lock(&tools_mu);
  RememberedTool& tool = tools[id];
  for (const char* field : kToolFields) {
    auto it = update.find(field);
    if (it == update.end()) continue;
    // A null is stored as null, so later updates repeat that the field was cleared instead of
    // bringing back the older value.
    tool.fields[field] = *it;
    // The content now belongs to an update, so the next content chunk starts a new list.
    if (std::string_view(field) == "content") tool.chunk_content = false;
  }
  auto meta = update.find("_meta");
  if (meta == update.end()) return;
  if (meta->is_null()) {
    tool.fields.erase("_meta");
  } else if (meta->is_object()) {
    Json& remembered = tool.fields["_meta"];
    if (!remembered.is_object()) remembered = Json::object();
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      // A key seen for the first time is created as null here and therefore takes the plain
      // assignment below.
      Json& held = remembered[it.key()];
      // The kernel's progress snapshots carry only `tulm.seq`: merged key
      // by key, the call keeps its message and index.
      if (it.key() == "tulm" && it->is_object() && held.is_object()) {
        MergeObject(held, *it);
      } else {
        held = *it;
      }
    }
  }
}

// Completes an update with the remembered fields of its tool call. The update's fields are not
// stored by this; an id that is not known returns the update unchanged and creates no entry.
Json TulmKernelSession::MergeRememberedTool(const Json& update) {
  std::string id = TextMember(update, "toolCallId");
  MutexLock lock(&tools_mu);
  auto found = tools.find(id);
  if (found == tools.end()) return update;
  RememberedTool& tool = found->second;
  Json out = update;
  for (const char* field : kToolFields) {
    // Presence decides, not value: a field sent as null stays null.
    if (out.contains(field)) continue;
    if (auto it = tool.fields.find(field); it != tool.fields.end()) out[field] = *it;
  }
  auto remembered_meta = tool.fields.find("_meta");
  const Json* remembered_tulm = nullptr;
  if (remembered_meta != tool.fields.end() && remembered_meta->is_object()) {
    auto t = remembered_meta->find("tulm");
    if (t != remembered_meta->end() && t->is_object()) remembered_tulm = &*t;
  }
  // Looked up only after the loop has added its fields. A missing `_meta` is filled from the
  // remembered one, null clears the remembered one, and an object gains only the missing `tulm`
  // keys, not other remembered keys.
  auto meta = out.find("_meta");
  if (meta == out.end()) {
    if (remembered_meta != tool.fields.end() && remembered_meta->is_object()) {
      Json copy = *remembered_meta;
      // Another update's sequence number is not this one's.
      if (auto t = copy.find("tulm"); t != copy.end() && t->is_object()) t->erase("seq");
      out["_meta"] = std::move(copy);
    }
  } else if (meta->is_null()) {
    // `remembered_tulm` points into the table erased here, so nothing may read it after this line.
    tool.fields.erase("_meta");
  } else if (meta->is_object() && remembered_tulm != nullptr) {
    // The update's own keys win and `seq` is not carried over. {"seq":0} with
    // {"seq":2,"messageId":"m"} remembered gives {"seq":0,"messageId":"m"}. A `tulm` that is
    // neither null nor an object stays as sent.
    Json& tulm = (*meta)["tulm"];
    if (tulm.is_null()) tulm = Json::object();
    if (tulm.is_object()) {
      for (auto it = remembered_tulm->begin(); it != remembered_tulm->end(); ++it) {
        if (it.key() != "seq" && !tulm.contains(it.key())) tulm[it.key()] = it.value();
      }
    }
  }
  return out;
}

void TulmKernelSession::ForgetTool(const std::string& tool_call_id) {
  MutexLock lock(&tools_mu);
  tools.erase(tool_call_id);
}

void TulmKernelSession::RememberTerminalChunk(const std::string& terminal_id,
                                              std::string_view base64_data) {
  // Data that does not decode is dropped before a terminal entry is created, and the output
  // gathered so far stays.
  std::optional<std::string> bytes = DecodeBase64(base64_data);
  if (!bytes) return;
  MutexLock lock(&terminals_mu);
  TulmKernelTerminalState& terminal = terminals[terminal_id];
  terminal.terminal_id = terminal_id;
  TerminalPatchField<std::string>& output = terminal.output;
  // After an output last seen as null the chunk starts a new one.
  if (!output.present || output.null) {
    output = {true, false, std::move(*bytes)};
  } else {
    // Decoded bytes are joined, not the base64 texts, because a chunk may end in padding that
    // would be invalid in the middle.
    output.value += *bytes;
  }
}

namespace {

// One text field of a terminal update: remembered when present, filled in
// when absent.
void PatchText(Json& update, const char* key, TerminalPatchField<std::string>& field) {
  // A member that is present updates the memory and stays as sent. A value that is neither text
  // nor null passes through without being remembered.
  auto it = update.find(key);
  if (it != update.end()) {
    if (it->is_string()) {
      field = {true, false, it->get<std::string>()};
    } else if (it->is_null()) {
      field = {true, true, {}};
    }
    return;
  }
  // A field not seen so far stays absent, which is distinct from one last seen as null.
  if (!field.present) return;
  update[key] = field.null ? Json() : Json(field.value);
}

}  // namespace

// Unlike the tool functions, this one both remembers and completes: each field of the update is
// either stored or filled in from the state.
Json TulmKernelSession::MergeRememberedTerminal(const Json& update) {
  std::string id = TextMember(update, "terminalId");
  if (id.empty()) return update;
  MutexLock lock(&terminals_mu);
  // The first update of a terminal creates its state, which has no fields present and so adds
  // nothing.
  TulmKernelTerminalState& terminal = terminals[id];
  terminal.terminal_id = id;
  Json out = update;
  PatchText(out, "command", terminal.command);
  PatchText(out, "cwd", terminal.cwd);

  if (auto it = out.find("output"); it != out.end()) {
    if (it->is_null()) {
      terminal.output = {true, true, {}};
    } else if (it->is_object()) {
      auto data = it->find("data");
      if (data != it->end() && data->is_string()) {
        if (auto bytes = DecodeBase64(data->get_ref<const std::string&>())) {
          // Output in an update replaces the bytes gathered from chunks; only
          // RememberTerminalChunk appends.
          terminal.output = {true, false, std::move(*bytes)};
        }
      }
    }
  } else if (terminal.output.present) {
    out["output"] = terminal.output.null ? Json()
                                         : Json{{"data", EncodeBase64(terminal.output.value)}};
  }

  if (auto it = out.find("exitStatus"); it != out.end()) {
    if (it->is_null()) {
      terminal.exit_status = {true, true, {}};
    } else if (it->is_object()) {
      acp::TerminalExitStatus status;
      // Parsed into a local first, so a status that fails to parse leaves the remembered one
      // intact.
      if (acp::FromJson(*it, status)) terminal.exit_status = {true, false, std::move(status)};
    }
  } else if (terminal.exit_status.present) {
    // Stays null when the status was last seen as null, and also when encoding it fails.
    Json value;
    if (!terminal.exit_status.null) {
      Result<Json> encoded = acp::ToJson(terminal.exit_status.value);
      if (encoded) value = std::move(*encoded);
    }
    out["exitStatus"] = std::move(value);
  }

  if (auto it = out.find("_meta"); it != out.end()) {
    if (it->is_null()) {
      terminal.meta = {true, true, {}};
    } else if (it->is_object()) {
      // The terminal's meta is replaced whole, not merged by key as for tools.
      terminal.meta = {true, false, *it};
    }
  } else if (terminal.meta.present) {
    out["_meta"] = terminal.meta.null ? Json() : terminal.meta.value;
  }
  return out;
}

void TulmKernelSession::FinishTurn(std::string stop_reason, std::string summary,
                                   std::optional<Error> err) {
  // `turn_done` is read and used under tools_mu, so code that sets or resets the pointer has to
  // hold that lock too.
  MutexLock lock(&tools_mu);
  if (!turn_done) return;
  (void)turn_done->TryPut(
      TulmKernelTurnResult{std::move(stop_reason), std::move(summary), std::move(err)});
}

namespace {

Json EncodeBlocks(const std::vector<acp::ContentBlock>& blocks) {
  Json out = Json::array();
  for (const acp::ContentBlock& block : blocks) {
    // A block that cannot be encoded is left out, so the array may be shorter than the input.
    if (Result<Json> j = acp::ToJson(block)) out.push_back(std::move(*j));
  }
  return out;
}

// The whole message or thought of an entry that came only as chunks.
acp::SessionEvent WholeMessageEvent(const std::string& session_id,
                                    const TulmKernelMessageEntry& entry, int64_t time) {
  Json meta = entry.meta.is_object() ? entry.meta : Json::object();
  bool thought = entry.kind == kAgentThought;
  // A thought gets a `tulm` table even when no owner is known.
  if (thought) {
    Json& tulm = meta["tulm"];
    if (!tulm.is_object()) tulm = Json::object();
    if (!entry.owner_message_id.empty()) tulm["ownerMessageId"] = entry.owner_message_id;
  }
  meta["agent"] = "tulm";
  // This small update names only the kind and id; the content enters through `build`.
  Json update = {{"sessionUpdate", entry.kind}, {"messageId", entry.id}};
  // The meta is a parameter, so an event can be built with another `_meta` than the one prepared
  // above. The content is copied, not moved, so the builder can run more than once. It captures
  // locals by reference and must not outlive this call.
  EventBuilder build = [&](Json m) {
    acp::AgentMessage payload;
    payload.meta = std::move(m);
    payload.content = entry.content;
    payload.message_id = entry.id;
    std::shared_ptr<const acp::Update> typed;
    if (thought) {
      typed = std::make_shared<acp::SessionUpdateVariantAgentThought>(std::string(kAgentThought),
                                                                      std::move(payload));
    } else {
      typed = std::make_shared<acp::SessionUpdateVariantAgentMessage>(std::string(kAgentMessage),
                                                                      std::move(payload));
    }
    auto [method, params] = acp::Notify(session_id, std::move(typed));
    return NewKernelEvent(entry.id, std::move(method), acp::Params(std::move(params)), time);
  };
  return BoundStoredEvent(session_id, entry.kind, update, std::move(meta), build);
}

// Shapes an entry like an update that carries the whole message, the form MessagesFromACPUpdates
// is given for everything else in the turn.
Json HistoryUpdateOf(const TulmKernelMessageEntry& entry, std::string_view kind) {
  return {{"sessionUpdate", kind},
          {"messageId", entry.id},
          {"content", EncodeBlocks(entry.content)},
          {"_meta", entry.meta}};
}

}  // namespace

// Works in three steps: take the state, emit the entries that came only as chunks, then build the
// history. `emit` and the conversion run with no session lock held. The state is gone afterwards,
// so a second call without new updates emits and appends nothing.
void MaterializeTurnState(const std::string& session_id, TulmKernelSession* session,
                          const TurnEventSink& emit) {
  if (session == nullptr) return;
  // The turn's stream state is taken, not copied (a message may be
  // megabytes): the next turn would only clear it.
  std::vector<StreamedMessageKey> order;
  std::map<StreamedMessageKey, TulmKernelMessageEntry> entries;
  {
    MutexLock lock(&session->stream_mu);
    order.swap(session->stream_order);
    entries.swap(session->stream_entries);
    session->last_thought_id.clear();
  }
  std::vector<Json> updates;
  {
    // A scope of its own, so stream_mu is released before turn_mu is taken.
    MutexLock lock(&session->turn_mu);
    updates.swap(session->turn_updates);
  }

  int64_t now = NowUnixMilli();
  for (const StreamedMessageKey& key : order) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    TulmKernelMessageEntry& entry = it->second;
    // Entries with a full update are not emitted again, but they still reach the history below.
    if (entry.has_full_update || entry.content.empty()) continue;
    if (entry.kind != kAgentMessage && entry.kind != kAgentThought) continue;
    if (entry.kind == kAgentThought && !entry.owner_message_id.empty() &&
        entry.meta.is_object()) {
      // The entry keeps the owner in its own `tulm` table, so the history
      // below pairs the thought with its message.
      auto tulm = entry.meta.find("tulm");
      // A missing `tulm` table is not created here, whereas WholeMessageEvent makes one in its own
      // copy of the meta.
      if (tulm != entry.meta.end() && tulm->is_object()) {
        (*tulm)["ownerMessageId"] = entry.owner_message_id;
      }
    }
    // The sink may be empty; the history is then still built.
    if (emit) emit(WholeMessageEvent(session_id, entry, now));
  }

  std::vector<Json> history_updates;
  std::set<StreamedMessageKey> seen;
  auto add_entry = [&](const StreamedMessageKey& key, std::string_view as_kind) {
    // The first mention fixes a message's place in the history. Later chunks and whole updates of
    // the same key add nothing, since the entry already holds the full content.
    if (!seen.insert(key).second) return;
    auto it = entries.find(key);
    if (it == entries.end() || it->second.content.empty()) return;
    history_updates.push_back(HistoryUpdateOf(it->second, as_kind));
  };
  for (Json& update : updates) {
    std::string kind = TextMember(update, "sessionUpdate");
    if (kind == "agent_message" || kind == "agent_message_chunk") {
      add_entry({std::string(kAgentMessage), TextMember(update, "messageId")}, kAgentMessage);
    } else if (kind == "agent_thought" || kind == "agent_thought_chunk") {
      add_entry({std::string(kAgentThought), TextMember(update, "messageId")}, kAgentThought);
    } else if (kind == "user_message_chunk" || kind == "terminal_output_chunk" ||
               kind == "tool_call_content_chunk") {
      // These pieces get no history item from here.
      continue;
    } else {
      history_updates.push_back(std::move(update));
    }
  }
  // Catches entries that no recorded update mentioned and puts them last, in order of first sight;
  // for all others `seen` makes this a no-op.
  for (const StreamedMessageKey& key : order) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    add_entry(key, it->second.kind == kAgentThought ? kAgentThought : kAgentMessage);
  }
  if (history_updates.empty()) return;
  std::vector<Json> items = MessagesFromACPUpdates(history_updates);
  if (items.empty()) return;
  // `mu` is taken last, when the items are ready. They are appended, so what the seed already held
  // stays in front.
  MutexLock lock(&session->mu);
  for (Json& item : items) session->history_seed.push_back(std::move(item));
}

}  // namespace tulm::executor::kernel
