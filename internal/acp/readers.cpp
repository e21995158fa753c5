/*
 * Reads the update, its kind, metadata and sequence number out of event params, and gathers plain
 * text from content. ObjectMember and Member accept null and return null for a wrong shape, so
 * lookups chain without checks in between. UpdateAndSeq, Kind, MetaOf and IsChunkMessage each come
 * in two forms: the one for Params handles typed records and leaves untyped ones to the Json form.
 * Pointers found in a Json argument point into it, so they last only while it lives unchanged.
 * Diff goes the other way and builds tool call content.
 */
#include "internal/acp/readers.h"

#include <cmath>
#include <limits>

#include "base/strings.h"

namespace tulm::acp {

namespace {

// Compared exactly with the result of Kind; a new chunk kind must be added here for IsChunkMessage
// to recognise it.
constexpr std::string_view kChunkKinds[] = {"user_message_chunk", "agent_message_chunk",
                                            "agent_thought_chunk", "terminal_output_chunk",
                                            "tool_call_content_chunk"};

// Stricter than Member: a value that is not itself an object counts as absent.
const Json* ObjectMember(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || !it->is_object()) return nullptr;
  return &*it;
}

const Json* Member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::string TextMember(const Json& object) {
  const Json* text = Member(&object, "text");
  return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
}

// Follows _meta, tulm, seq: {"_meta":{"tulm":{"seq":42}}} gives 42. A missing step gives 0, so
// callers cannot tell that from a stored 0.
int64_t SeqOf(const Json& update) {
  const Json* tulm = ObjectMember(ObjectMember(&update, "_meta"), "tulm");
  const Json* seq = Member(tulm, "seq");
  return seq == nullptr ? 0 : ParseSeq(*seq);
}

int64_t ParseDecimal(std::string_view text) { return ParseInt64(text).value_or(0); }

}  // namespace

int64_t ParseSeq(const Json& value) {
  if (value.is_string()) return ParseDecimal(value.get_ref<const std::string&>());
  // Has to come before the is_number_integer test, which is also true for unsigned numbers; there,
  // a value above the int64 maximum would be converted instead of giving 0.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : 0;
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Drops the fraction towards zero, so 7.9 gives 7 and -7.9 gives -7. In the check below the
    // lower bound, -2^63, is allowed because it fits in int64, while 2^63 is one too many.
    double d = std::trunc(value.get<double>());
    // NaN and values beyond the int64 range give 0.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    // Defined only because of the range check above; casting a double that does not fit is
    // undefined behaviour.
    return static_cast<int64_t>(d);
  }
  return 0;
}

UpdateAndSeqResult UpdateAndSeq(const Json& params) {
  const Json* update = UpdateOf(params);
  if (update == nullptr) return {};
  return UpdateAndSeqResult(update, SeqOf(*update));
}

UpdateAndSeqResult UpdateAndSeq(const Params& params) {
  if (const Json* j = params.AsJson()) return UpdateAndSeq(*j);
  const SessionNotification* n = params.AsSessionNotification();
  if (n == nullptr || n->update == nullptr) return {};
  // The sequence number is looked up in JSON, so a typed update is converted first. A failed
  // conversion ends in the same empty result as a missing update.
  Result<Json> update = n->update->ToJson();
  if (!update || !update->is_object()) return {};
  // Read before the update is moved from on the next line.
  int64_t seq = SeqOf(*update);
  return UpdateAndSeqResult(std::move(*update), seq);
}

const Json* UpdateOf(const Json& params) { return ObjectMember(&params, "update"); }

std::string Kind(std::string_view method, const Json& params) {
  // Other methods have no inner kind, so the method name stands for it. For a session update, a
  // missing or non-string sessionUpdate gives "".
  if (method != kMethodSessionUpdate) return std::string(method);
  const Json* kind = Member(UpdateOf(params), "sessionUpdate");
  return kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
}

std::string Kind(std::string_view method, const Params& params) {
  if (method != kMethodSessionUpdate) return std::string(method);
  if (const Json* j = params.AsJson()) return Kind(method, *j);
  const SessionNotification* n = params.AsSessionNotification();
  if (n == nullptr || n->update == nullptr) return {};
  return n->update->Kind();
}

const Json* MetaOf(std::string_view method, const Json& params) {
  // A session update carries its metadata inside the update; for other methods it sits at the top
  // of the params.
  if (method == kMethodSessionUpdate) return ObjectMember(UpdateOf(params), "_meta");
  return ObjectMember(&params, "_meta");
}

const Json* MetaOf(std::string_view method, const Params& params) {
  if (const Json* j = params.AsJson()) return MetaOf(method, *j);
  // Takes the meta by reference, because the address of a by-value parameter would dangle after
  // the return. A meta that is not an object counts as none.
  auto object = [](const Json& meta) { return meta.is_object() ? &meta : nullptr; };
  if (method == kMethodSessionUpdate) {
    const SessionNotification* n = params.AsSessionNotification();
    if (n == nullptr || n->update == nullptr) return nullptr;
    return n->update->Meta();
  }
  if (const CustomParams* c = params.AsCustomParams()) return object(c->meta);
  if (const RequestPermissionRequest* r = params.AsRequestPermission()) return object(r->meta);
  if (const PromptRequest* p = params.AsPromptRequest()) return object(p->meta);
  return nullptr;
}

namespace {

bool IsChunkKind(std::string_view kind) {
  for (std::string_view k : kChunkKinds) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

bool IsChunkMessage(std::string_view method, const Json& params) {
  return IsChunkKind(Kind(method, params));
}

bool IsChunkMessage(std::string_view method, const Params& params) {
  return IsChunkKind(Kind(method, params));
}

// Accepts a string, one object with a text member, or an array of such objects, and joins without
// a separator. Strings directly inside an array are skipped: [{"text":"a"},"b",{"text":"c"}] gives
// "ac".
std::string ContentText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return TextMember(value);
  std::string out;
  if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_object()) out += TextMember(item);
    }
  }
  return out;
}

std::string ContentText(const ContentBlock& block) { return block.TextValue(); }

std::string ContentText(const ContentBlock* block) {
  return block == nullptr ? std::string() : block->TextValue();
}

std::string ContentText(std::span<const ContentBlock> blocks) {
  std::string out;
  for (const ContentBlock& block : blocks) out += block.TextValue();
  return out;
}

// Joins mixed values in order. An untyped value adds text only when it is an object, and a null
// block pointer adds nothing.
std::string ContentText(std::span<const ContentValue> values) {
  std::string out;
  for (const ContentValue& value : values) {
    if (auto* j = std::get_if<Json>(&value)) {
      if (j->is_object()) out += TextMember(*j);
    } else if (auto* block = std::get_if<ContentBlock>(&value)) {
      out += block->TextValue();
    } else if (auto* ref = std::get_if<const ContentBlock*>(&value)) {
      out += ContentText(*ref);
    }
  }
  return out;
}

// An exact match, so any other status, the empty one included, counts as still running.
bool IsToolCallDone(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

namespace {

// Takes the operation text from the variant type itself, so the tag always agrees with the member
// the caller assigns.
template <typename V, typename Paths>
V Change(Paths paths) {
  V change;
  change.operation = std::string(V::kFixed);
  change.second = std::move(paths);
  return change;
}

}  // namespace

// Wraps a single file change as diff content. Exactly one alternative of the change is set;
// old_path is used just for move and copy, and an operation that matches none of the four named
// ones becomes a modify.
ToolCallContent Diff(std::string path, std::string old_path, std::string_view operation,
                     std::optional<std::string_view> patch) {
  DiffChange change;
  if (operation == DiffChangeVariantAdd::kFixed) {
    change.add = Change<DiffChangeVariantAdd>(DiffPathChange{std::move(path)});
  } else if (operation == DiffChangeVariantDelete::kFixed) {
    change.del = Change<DiffChangeVariantDelete>(DiffPathChange{std::move(path)});
  } else if (operation == DiffChangeVariantMove::kFixed) {
    // The old path goes first in the pair; both are strings, so swapping them would still compile.
    change.move =
        Change<DiffChangeVariantMove>(DiffPathPairChange{std::move(old_path), std::move(path)});
  } else if (operation == DiffChangeVariantCopy::kFixed) {
    change.copy =
        Change<DiffChangeVariantCopy>(DiffPathPairChange{std::move(old_path), std::move(path)});
  } else {
    change.modify = Change<DiffChangeVariantModify>(DiffPathChange{std::move(path)});
  }

  DiffData data;
  data.changes.emplace().push_back(std::move(change));
  // An empty patch is treated like an absent one, leaving data.patch unset.
  if (patch && !patch->empty()) data.patch = DiffPatch{"git_patch", std::string(*patch)};

  ToolCallContent content;
  content.diff.emplace();
  content.diff->type = std::string(ToolCallContentVariantDiff::kFixed);
  content.diff->payload = std::move(data);
  return content;
}

}  // namespace tulm::acp
