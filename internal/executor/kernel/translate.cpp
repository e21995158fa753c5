/*
 * Turns one JSON update into at most one session event and feeds the session's turn state on the
 * way. NormalizeV1Update is the step before: it rewrites older shapes in place, so that the rest
 * can work on one shape. TranslateKernelUpdate then makes a Translation for that single update,
 * and Run picks a handler by the text of `sessionUpdate`. A handler may merge remembered fields
 * into the update, decodes it, and wraps the result as a typed event, or as a custom one when
 * decoding fails. What is recorded for the turn is the update as Run left it, so recording comes
 * last.
 */
#include "internal/executor/kernel/translate.h"

#include <memory>
#include <utility>

#include "base/timeutil.h"
#include "base/uuid.h"
#include "internal/acp/readers.h"
#include "internal/acp/update.h"
#include "internal/executor/base64.h"
#include "internal/executor/kernel/content.h"
#include "internal/executor/kernel/events.h"

namespace tulm::executor::kernel {

using json::Member;
using json::TextMember;

namespace {

// A text made Base64; any other value unchanged.
Json Base64Text(const Json& value) {
  // A value that is no string is left for the later decoding to judge: 5 stays 5 here and is not
  // turned into an error.
  if (!value.is_string()) return value;
  return EncodeBase64(value.get_ref<const std::string&>());
}

// Protocol 1 sends terminal output as plain text; protocol 2 as Base64.
void NormalizeOutput(Json& update) {
  // The string "hi" becomes {"data":"aGk="}, while {"data":"hi","x":1} keeps its other members and
  // has just `data` encoded. An output such as 3 stays as it is. Running this twice on one update
  // would encode the text twice.
  auto it = update.find("output");
  if (it == update.end()) return;
  if (it->is_string()) {
    *it = Json{{"data", Base64Text(*it)}};
  } else if (it->is_object()) {
    auto data = it->find("data");
    if (data != it->end() && data->is_string()) *data = Base64Text(*data);
  }
}

// The common last step of the typed handlers. The payload is taken by value and moved into the
// shared variant, so a caller that may have to build its event again must pass a copy.
template <typename Variant, typename Payload>
acp::SessionEvent TypedEvent(std::string id, int64_t time, const std::string& session_id,
                             Payload payload) {
  auto typed = std::make_shared<Variant>(std::string(Variant::kFixed), std::move(payload));
  auto [method, params] = acp::Notify(session_id, std::move(typed));
  return NewKernelEvent(std::move(id), std::move(method), acp::Params(std::move(params)), time);
}

// Serves a single update: the time is read once in the constructor, so a typed event and a custom
// one made in its place carry the same time. The session id is held by reference and must outlive
// the object.
class Translation {
 public:
  Translation(const std::string& session_id, int protocol, TulmKernelSession* session)
      : session_id_(session_id), protocol_(protocol), session_(session),
        time_(NowUnixMilli()) {}

  // The event, or none for a dropped kind; `update` becomes the update as
  // translated (merged where the kind merges).
  std::optional<acp::SessionEvent> Run(Json& update) {
    // A `sessionUpdate` that is missing or no string gives an empty kind, which matches no branch
    // and ends as a custom event with the method "_tulm/".
    const std::string kind = TextMember(update, "sessionUpdate");
    // Returns before any session state is touched. With no event, TranslateKernelUpdate records
    // nothing for the turn either.
    if (kind == "user_message" || kind == "user_message_chunk") return std::nullopt;
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") return Chunk(kind, update);
    if (kind == "agent_message" || kind == "agent_thought") return Message(kind, update);
    if (kind == "tool_call_content_chunk") return ToolContentChunk(update);
    if (kind == "tool_call_update") return ToolCall(update);
    if (kind == "terminal_update") return Terminal(update);
    if (kind == "terminal_output_chunk") return TerminalChunk(update);
    if (kind == "plan_update") return Plan(update);
    if (kind == "usage_update") {
      return Decoded<acp::SessionUpdateVariantUsageUpdate, acp::UsageUpdate>(kind, update);
    }
    if (kind == "session_info_update") {
      return Decoded<acp::SessionUpdateVariantSessionInfoUpdate, acp::SessionInfoUpdate>(kind,
                                                                                         update);
    }
    if (kind == "config_option_update") {
      return Decoded<acp::SessionUpdateVariantConfigOptionUpdate, acp::ConfigOptionUpdate>(kind,
                                                                                           update);
    }
    if (kind == "available_commands_update") {
      return Decoded<acp::SessionUpdateVariantAvailableCommandsUpdate,
                     acp::AvailableCommandsUpdate>(kind, update);
    }
    if (kind == "state_update" || kind == "_state_update") {
      // The turn is ended here, before the event exists and before the caller records this update.
      // Both spellings of the kind do this; they differ only in the event made below.
      if (session_ != nullptr && TextMember(update, "state") == acp::kStateIdle) {
        session_->FinishTurn(TextMember(update, "stopReason"), TextMember(update, "summary"),
                             std::nullopt);
      }
      if (kind == "_state_update") return Custom(NewUUIDv7(), kind, update);
      return State(update);
    }
    return Custom(NewUUIDv7(), kind, update);
  }

 private:
  // Each call may make a new id, so a handler calls this once and uses the result both as the
  // event id and as the message id.
  std::string MessageID(const Json& update) const {
    std::string id = TextMember(update, "messageId");
    return id.empty() ? NewUUIDv7() : id;
  }

  // A stored event, kept within what the store can read back.
  acp::SessionEvent Stored(std::string_view kind, const Json& update, Json meta,
                           const EventBuilder& build,
                           std::optional<size_t> update_bytes = std::nullopt) const {
    // Passes on a builder and not a finished event, because an event may have to be made again
    // with other meta. For that reason the builders copy their payload instead of moving from it;
    // the large case in Message is the exception.
    return BoundStoredEvent(session_id_, kind, update, std::move(meta), build, update_bytes);
  }

  // The lambda refers to this call's arguments, so it must not be kept beyond the call. The id is
  // fixed by the caller, which lets a plan that fails to decode keep its plan id.
  acp::SessionEvent Custom(std::string id, std::string_view kind, const Json& update) const {
    return Stored(kind, update, TulmKernelMeta(update), [&](Json meta) {
      return CustomUpdateEvent(id, time_, session_id_, kind, update, std::move(meta));
    });
  }

  // Chunks go straight to TypedEvent and skip the size bound of Stored.
  acp::SessionEvent Chunk(const std::string& kind, const Json& update) {
    std::string id = MessageID(update);
    acp::ContentChunk payload;
    const Json* content = Member(update, "content");
    // A value that makes no block, such as 5 or null, leaves the payload's content at its default;
    // the chunk is still sent.
    if (auto block = TulmKernelContentBlock(content)) payload.content = std::move(*block);
    payload.message_id = id;
    payload.meta = TulmKernelMeta(update);
    // The session must see the content and meta before the payload is moved into the event further
    // down.
    if (session_ != nullptr) {
      if (kind == "agent_message_chunk") {
        session_->RememberMessageChunk(id, payload.content, payload.meta);
      } else {
        session_->RememberThoughtChunk(id, payload.content, payload.meta);
      }
    }
    if (kind == "agent_message_chunk") {
      return TypedEvent<acp::SessionUpdateVariantAgentMessageChunk>(id, time_, session_id_,
                                                                    std::move(payload));
    }
    return TypedEvent<acp::SessionUpdateVariantAgentThoughtChunk>(id, time_, session_id_,
                                                                  std::move(payload));
  }

  // Takes the update as mutable for two reasons: a large one gives up its texts, and a thought may
  // have its owner's id written into it.
  acp::SessionEvent Message(const std::string& kind, Json& update) {
    std::string id = MessageID(update);
    // An update too large to carry a copy of itself under `protocol` also
    // gives its text up to the event instead of having it copied. The end
    // of the turn reads a whole message's content from the stream entry,
    // never from the update recorded for the turn.
    Json protocol = BoundedProtocolOf(update);
    const bool large = protocol.contains("truncated");
    std::optional<size_t> update_bytes;
    // Measured before the texts are taken out below; afterwards the update would encode far
    // smaller than what arrived.
    if (large) update_bytes = json::EncodedSize(update);
    auto content_it = update.find("content");
    // A null pointer means the update has no `content` member at all. PatchStreamMessage is told
    // this separately, since a `content` of null also gives an empty list.
    Json* content_value = content_it == update.end() ? nullptr : &*content_it;
    std::vector<acp::ContentBlock> content =
        large ? TakeKernelContent(content_value) : TulmKernelContent(content_value);
    Json meta;
    // `protocol` is moved in exactly one of the two branches. With a session, the content and meta
    // that come back replace the ones read from the update.
    if (session_ != nullptr) {
      PatchedMessage patched =
          session_->PatchStreamMessage(kind, id, std::move(content), content_value != nullptr,
                                       update, std::move(protocol));
      content = std::move(patched.content);
      meta = std::move(patched.meta);
      if (kind == "agent_thought" && !patched.owner_message_id.empty()) {
        // The kernel's own `tulm` table names the owner from now on, also
        // in the update that the turn records.
        if (auto m = update.find("_meta"); m != update.end() && m->is_object()) {
          auto tulm = m->find("tulm");
          // An owner already named in the table wins, and a missing `_meta` or `tulm` is not
          // created for this.
          if (tulm != m->end() && tulm->is_object() && !tulm->contains("ownerMessageId")) {
            (*tulm)["ownerMessageId"] = patched.owner_message_id;
          }
        }
      }
    } else {
      meta = TulmKernelMeta(update, std::move(protocol));
    }
    // A large update's event is built once (its `protocol` is already the
    // marker), so its content moves into it.
    EventBuilder build = [&](Json m) {
      acp::AgentMessage payload;
      payload.meta = std::move(m);
      // When `large` is set the content is gone after the first call, so a second call would build
      // a message without it. Otherwise each call copies.
      if (!content.empty()) payload.content = large ? std::move(content) : content;
      payload.message_id = id;
      if (kind == "agent_message") {
        return TypedEvent<acp::SessionUpdateVariantAgentMessage>(id, time_, session_id_,
                                                                 std::move(payload));
      }
      return TypedEvent<acp::SessionUpdateVariantAgentThought>(id, time_, session_id_,
                                                               std::move(payload));
    };
    return Stored(kind, update, std::move(meta), build, update_bytes);
  }

  // Each chunk gets an event id of its own; the tool call id in the payload ties the chunks
  // together.
  acp::SessionEvent ToolContentChunk(const Json& update) {
    acp::ToolCallContentChunk payload;
    payload.tool_call_id = TextMember(update, "toolCallId");
    payload.content = TulmKernelToolCallContent(Member(update, "content"));
    payload.meta = TulmKernelMeta(update);
    if (session_ != nullptr) session_->RememberToolContentChunk(payload.tool_call_id, payload.content);
    return TypedEvent<acp::SessionUpdateVariantToolCallContentChunk>(NewUUIDv7(), time_,
                                                                     session_id_, std::move(payload));
  }

  // The session work comes before decoding, so an update that then fails to decode has still
  // changed the session, and its custom event carries the merged fields.
  acp::SessionEvent ToolCall(Json& update) {
    const std::string tool_call_id = TextMember(update, "toolCallId");
    if (session_ != nullptr) {
      // The order matters: merging fills in fields from earlier updates, the merged result is what
      // gets remembered, and a finished call is forgotten last. Forgetting first would lose the
      // fields, and remembering last would keep a finished call.
      update = session_->MergeRememberedTool(update);
      session_->RememberTool(update);
      const Json* meta = Member(update, "_meta");
      const Json* tulm = meta != nullptr ? Member(*meta, "tulm") : nullptr;
      std::string message_id = tulm != nullptr ? TextMember(*tulm, "messageId") : std::string();
      if (!message_id.empty()) session_->BindLastThoughtOwner(message_id);
      if (acp::IsToolCallDone(TextMember(update, "status"))) session_->ForgetTool(tool_call_id);
    }
    Result<acp::ToolCallUpdate> decoded = DecodeACPBody<acp::ToolCallUpdate>(update);
    if (!decoded) return Custom(NewUUIDv7(), "tool_call_update", update);
    if (decoded->tool_call_id.empty()) decoded->tool_call_id = tool_call_id;
    std::string id = tool_call_id;
    // Outside protocol 2 the end of a call gets an event id of its own: "c1" with status
    // "completed" gives "c1:update", while "in_progress" stays "c1". Under protocol 2 both use
    // "c1".
    if (protocol_ != 2 && decoded->status && acp::IsToolCallDone(*decoded->status)) id += ":update";
    acp::ToolCallUpdate payload = std::move(*decoded);
    return Stored("tool_call_update", update, TulmKernelMeta(update), [&](Json meta) {
      acp::ToolCallUpdate p = payload;
      p.meta = std::move(meta);
      return TypedEvent<acp::SessionUpdateVariantToolCallUpdate>(id, time_, session_id_,
                                                                 std::move(p));
    });
  }

  // The update is checked alone before the merge, so one that does not decode, or whose output is
  // not Base64, never reaches the remembered terminal.
  acp::SessionEvent Terminal(Json& update) {
    Result<acp::TerminalUpdate> first = DecodeACPBody<acp::TerminalUpdate>(update);
    if (!first || (first->output && !DecodeBase64(first->output->data))) {
      return Custom(NewUUIDv7(), "terminal_update", update);
    }
    acp::TerminalUpdate chosen = std::move(*first);
    if (session_ != nullptr) {
      update = session_->MergeRememberedTerminal(update);
      // Should the merged form not decode, the event keeps the values of the update alone,
      // although `update` itself is already the merged one.
      if (Result<acp::TerminalUpdate> merged = DecodeACPBody<acp::TerminalUpdate>(update)) {
        chosen = std::move(*merged);
      }
    }
    std::string id = chosen.terminal_id.empty() ? TextMember(update, "terminalId")
                                                : chosen.terminal_id;
    // An explicit null `_meta` stays null: the kernel cleared it.
    const bool keep_null = acp::IsNull(chosen, "_meta");
    return Stored("terminal_update", update, TulmKernelMeta(update), [&](Json meta) {
      acp::TerminalUpdate p = chosen;
      if (!keep_null) p.meta = std::move(meta);
      return TypedEvent<acp::SessionUpdateVariantTerminalUpdate>(id, time_, session_id_,
                                                                 std::move(p));
    });
  }

  acp::SessionEvent TerminalChunk(const Json& update) {
    Result<acp::TerminalOutputChunk> decoded = DecodeACPBody<acp::TerminalOutputChunk>(update);
    // The data must really decode as Base64: "aGk=" passes, while "aGk" without its padding goes
    // on as a custom event and is not remembered.
    if (!decoded || !DecodeBase64(decoded->data)) {
      return Custom(NewUUIDv7(), "terminal_output_chunk", update);
    }
    if (session_ != nullptr) session_->RememberTerminalChunk(decoded->terminal_id, decoded->data);
    decoded->meta = TulmKernelMeta(update);
    return TypedEvent<acp::SessionUpdateVariantTerminalOutputChunk>(NewUUIDv7(), time_,
                                                                    session_id_, std::move(*decoded));
  }

  // The outer `planId` wins over the one inside `plan`: "top" outside and "p" inside give
  // "tulm-plan:top". An empty outer id counts as missing, and with neither present the event gets
  // a new UUID.
  acp::SessionEvent Plan(const Json& update) {
    std::string plan_id = TextMember(update, "planId");
    if (plan_id.empty()) {
      if (const Json* plan = Member(update, "plan")) plan_id = TextMember(*plan, "planId");
    }
    std::string id = plan_id.empty() ? NewUUIDv7() : "tulm-plan:" + plan_id;
    Result<acp::PlanUpdate> decoded = DecodeACPBody<acp::PlanUpdate>(update);
    if (!decoded) return Custom(id, "plan_update", update);
    acp::PlanUpdate payload = std::move(*decoded);
    return Stored("plan_update", update, TulmKernelMeta(update), [&](Json meta) {
      acp::PlanUpdate p = payload;
      p.meta = std::move(meta);
      return TypedEvent<acp::SessionUpdateVariantPlanUpdate>(id, time_, session_id_, std::move(p));
    });
  }

  // For kinds that need no session state. The caller must pair `kind` with the matching variant
  // and payload, as nothing here checks that they belong together.
  template <typename Variant, typename Payload>
  acp::SessionEvent Decoded(const std::string& kind, const Json& update) {
    std::string id = NewUUIDv7();
    Result<Payload> decoded = DecodeACPBody<Payload>(update);
    if (!decoded) return Custom(id, kind, update);
    Payload payload = std::move(*decoded);
    return Stored(kind, update, TulmKernelMeta(update), [&](Json meta) {
      Payload p = payload;
      p.meta = std::move(meta);
      return TypedEvent<Variant>(id, time_, session_id_, std::move(p));
    });
  }

  acp::SessionEvent State(const Json& update) {
    // Made outside the lambda, so that an event built again keeps its id.
    std::string id = NewUUIDv7();
    std::string state = TextMember(update, "state");
    std::string stop_reason = TextMember(update, "stopReason");
    return Stored("state_update", update, TulmKernelMeta(update), [&](Json meta) {
      auto [method, params] = acp::StateNotifyWithMeta(session_id_, state, stop_reason,
                                                       std::move(meta));
      return NewKernelEvent(id, std::move(method), acp::Params(std::move(params)), time_);
    });
  }

  const std::string& session_id_;
  const int protocol_;
  // May be null; each use in the handlers is guarded, and without it no merging or remembering
  // takes place.
  TulmKernelSession* const session_;
  const int64_t time_;
};

}  // namespace

// Branches on a copy of the kind, since several branches overwrite `sessionUpdate` in the update
// itself.
Json NormalizeV1Update(TulmKernelSession* session, Json update) {
  const std::string kind = TextMember(update, "sessionUpdate");
  if (kind == "plan") {
    update["sessionUpdate"] = "plan_update";
    // An existing `plan` is kept whatever its type. Otherwise one is made: without a `planId` it
    // is named "default", which later gives the event id "tulm-plan:default", and entries that are
    // no array become null.
    if (!update.contains("plan")) {
      std::string plan_id = TextMember(update, "planId");
      const Json* entries = Member(update, "entries");
      update["plan"] = {{"type", "items"},
                        {"planId", plan_id.empty() ? std::string("default") : plan_id},
                        {"entries", entries != nullptr && entries->is_array() ? *entries : Json()}};
    }
  } else if (kind == "tool_call") {
    // Remembered before the two lines below, so the session gets the call with the kind and status
    // that were sent.
    if (session != nullptr) session->RememberTool(update);
    update["sessionUpdate"] = "tool_call_update";
    update["status"] = "in_progress";
  } else if (kind == "tool_call_update") {
    if (session == nullptr) return update;
    // The status is read after the merge. A finished call can be forgotten here because its fields
    // now sit in `update`, where the later ToolCall step finds them.
    update = session->MergeRememberedTool(update);
    if (acp::IsToolCallDone(TextMember(update, "status"))) {
      session->ForgetTool(TextMember(update, "toolCallId"));
    }
  } else if (kind == "terminal" || kind == "terminal_update") {
    update["sessionUpdate"] = "terminal_update";
    NormalizeOutput(update);
  } else if (kind == "terminal_output_chunk") {
    if (auto it = update.find("data"); it != update.end()) *it = Base64Text(*it);
  }
  return update;
}

std::optional<acp::SessionEvent> TranslateKernelUpdate(const std::string& session_id,
                                                       int protocol, TulmKernelSession* session,
                                                       Json update) {
  Translation translation(session_id, protocol, session);
  std::optional<acp::SessionEvent> event = translation.Run(update);
  // A dropped kind and a missing session both end here, with nothing recorded.
  if (!event || session == nullptr) return event;
  const std::string kind = TextMember(update, "sessionUpdate");
  // Goes by the ending of the name, so a chunk of an unknown kind, sent as a custom event, is
  // recorded in the short form too.
  if (kind.ends_with("_chunk")) {
    // The end of the turn reads only the kind and the message id of a
    // chunk; a long answer streams many thousands of them.
    session->RecordTurnChunk(kind, Member(update, "messageId"));
  } else {
    // The update is moved away, which is possible because the event has been built by now.
    session->RecordTurnUpdate(std::move(update));
  }
  return event;
}

}  // namespace tulm::executor::kernel
