// Decoding and encoding of the planner's actions: a kind and the JSON
// payload of that kind's command.
#include <utility>

#include "base/strings.h"
#include "internal/orchestrator/command.h"

namespace tulm::orchestrator {

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the handler by the type the variant holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// The payload's member for a key: spelled exactly so, else without regard
// to case; null counts as absent.
const OrderedJson* Field(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = json::FindMember(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// An absent key is no error and leaves the target as it was, so the command keeps its empty
// default. Only a value of the wrong type fails.
Status Text(const OrderedJson& object, std::string_view key, std::string& out) {
  const OrderedJson* v = Field(object, key);
  return v == nullptr ? Status() : json::DecodeField(*v, key, out);
}

// Collects into a local list and replaces the target at the end, so a bad item leaves the target
// untouched. An absent key does too.
Status Texts(const OrderedJson& object, std::string_view key, std::vector<std::string>& out) {
  const OrderedJson* v = Field(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(json::FieldTypeError(*v, key, "array"));
  std::vector<std::string> items;
  for (const OrderedJson& item : *v) {
    std::string s;
    if (auto st = json::DecodeField(item, key, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

// Works as Texts does, with one difference in the items: RefFromJson turns a null item into an
// empty reference.
Status Refs(const OrderedJson& object, std::string_view key, std::vector<Ref>& out) {
  const OrderedJson* v = Field(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(json::FieldTypeError(*v, key, "array"));
  std::vector<Ref> items;
  for (const OrderedJson& item : *v) {
    auto ref = RefFromJson(item, key);
    if (!ref) return std::unexpected(ref.error());
    items.push_back(std::move(*ref));
  }
  out = std::move(items);
  return {};
}

// Runs the reads in order; the first failure wins.
template <class... S>
Status All(S&&... reads) {
  // Starts as success, and once a read has failed the remaining ones are no longer called. If the
  // third of eight fails, the last five never run and the third's error is returned.
  Status st;
  ((st = st ? reads() : st), ...);
  return st;
}

// Checks types, not content: a payload without an objective still decodes, with an empty text. The
// keys must stay the same as those PayloadJson writes, or a command would lose that member on its
// way through the JSON text.
Result<Command> DecodeDispatch(const OrderedJson& p) {
  DispatchCommand c;
  auto st = All([&] { return Text(p, "agentId", c.AgentID); }, [&] { return Text(p, "provider", c.Provider); },
                [&] { return Text(p, "model", c.Model); }, [&] { return Text(p, "objective", c.Objective); },
                [&] { return Texts(p, "constraints", c.Constraints); },
                [&] { return Texts(p, "acceptanceCriteria", c.AcceptanceCriteria); },
                [&] { return Text(p, "parentRunId", c.ParentRunID); },
                [&] { return Text(p, "planItemId", c.PlanItemID); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// Absent criteria and an empty list both end as an empty list here.
Result<Command> DecodeResume(const OrderedJson& p) {
  ResumeCommand c;
  auto st = All([&] { return Text(p, "runId", c.RunID); }, [&] { return Text(p, "feedback", c.Feedback); },
                [&] { return Texts(p, "acceptanceCriteria", c.AcceptanceCriteria); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// A missing run id decodes to an empty one and is not refused at this point.
Result<Command> DecodeAccept(const OrderedJson& p) {
  AcceptCommand c;
  auto st = All([&] { return Text(p, "runId", c.RunID); }, [&] { return Text(p, "summary", c.Summary); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// As with the other decoders, the first member of the wrong type decides the error, so the run id
// is reported before the reason.
Result<Command> DecodeCancel(const OrderedJson& p) {
  CancelCommand c;
  auto st = All([&] { return Text(p, "runId", c.RunID); }, [&] { return Text(p, "reason", c.Reason); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// Without a plan, or with a null one, the optional stays unset. A plan of {} is different: it
// gives a plan that is present but has empty members.
Result<Command> DecodeUpdatePlan(const OrderedJson& p) {
  UpdatePlanCommand c;
  if (const OrderedJson* plan = Field(p, "plan")) {
    auto decoded = PlanFromJson(*plan);
    if (!decoded) return std::unexpected(decoded.error());
    c.Plan = std::move(*decoded);
  }
  return c;
}

// A question without options decodes to an empty list of options.
Result<Command> DecodeAskUser(const OrderedJson& p) {
  AskUserCommand c;
  auto st = All([&] { return Text(p, "question", c.Question); }, [&] { return Texts(p, "options", c.Options); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// The status is taken as plain text; whether it is a valid one is not decided here.
Result<Command> DecodeFinish(const OrderedJson& p) {
  FinishCommand c;
  auto st = All([&] { return Text(p, "status", c.Status); }, [&] { return Text(p, "summary", c.Summary); },
                [&] { return Refs(p, "evidence", c.Evidence); }, [&] { return Refs(p, "artifacts", c.Artifacts); });
  if (!st) return std::unexpected(st.error());
  return c;
}

// By default the key is written even for an empty text; with omit_empty it is left out, and Text
// then reads it back as empty.
void PayloadText(OrderedJson& out, const char* key, const std::string& v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  out[key] = v;
}

// An empty list is left out, which Texts reads back as an empty list.
void PayloadTexts(OrderedJson& out, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) out[key] = v;
}

// The references are converted one by one with ToJson, since a list of them has no direct JSON
// form here.
void PayloadRefs(OrderedJson& out, const char* key, const std::vector<Ref>& v) {
  if (v.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const Ref& r : v) list.push_back(ToJson(r));
  out[key] = std::move(list);
}

}  // namespace

// std::visit needs a handler for every alternative, so a command type added to the variant does
// not compile until it is given a kind here.
std::string_view KindOf(const Command& command) {
  return std::visit(Overload{
                        [](const DispatchCommand&) { return kActionDispatch; },
                        [](const ResumeCommand&) { return kActionResume; },
                        [](const AcceptCommand&) { return kActionAccept; },
                        [](const CancelCommand&) { return kActionCancel; },
                        [](const UpdatePlanCommand&) { return kActionUpdatePlan; },
                        [](const AskUserCommand&) { return kActionAskUser; },
                        [](const WaitCommand&) { return kActionWait; },
                        [](const FinishCommand&) { return kActionFinish; },
                    },
                    command);
}

// "wait" is answered first, so whatever payload comes with it is ignored, even text that is not
// JSON. The empty payload is tested before the kind is looked up, so an unknown kind without a
// payload is reported as lacking one.
Result<Command> DecodeAction(std::string_view kind, std::string_view payload) {
  if (kind == kActionWait) return WaitCommand{};
  if (payload.empty()) return std::unexpected(Errorf("action {} requires a payload", Quote(kind)));
  using Decoder = Result<Command> (*)(const OrderedJson&);
  // The kinds differ from one another, so at most one line sets the decoder. It stays null for an
  // unknown kind, which the check after them turns into an error before the payload is parsed.
  Decoder decode = nullptr;
  if (kind == kActionDispatch) decode = DecodeDispatch;
  if (kind == kActionResume) decode = DecodeResume;
  if (kind == kActionAccept) decode = DecodeAccept;
  if (kind == kActionCancel) decode = DecodeCancel;
  if (kind == kActionUpdatePlan) decode = DecodeUpdatePlan;
  if (kind == kActionAskUser) decode = DecodeAskUser;
  if (kind == kActionFinish) decode = DecodeFinish;
  if (decode == nullptr) return std::unexpected(Errorf("unsupported action type {}", Quote(kind)));

  // Puts the kind in front of every later error, so syntax errors, a wrong top-level type and a
  // bad member all read as a failure to decode that kind's payload.
  auto fail = [kind](Error cause) { return Wrapf(std::move(cause), "decode {} payload", kind); };
  auto parsed = json::ParseOrdered(payload);
  if (!parsed) return std::unexpected(fail(parsed.error()));
  // A payload of null decodes to the empty command, as a JSON decoder into
  // a record would; its own check then refuses it.
  if (parsed->is_null()) *parsed = OrderedJson::object();
  // The decoders look members up by key, so a payload such as [1] or "x" has to be refused before
  // one is called.
  if (!parsed->is_object()) {
    return std::unexpected(fail(json::UnmarshalError(*parsed, fmt::format("orchestrator.{} payload", kind))));
  }
  auto command = decode(*parsed);
  if (!command) return std::unexpected(fail(command.error()));
  return command;
}

// The reverse of the decoders: DecodeAction on the encoded text gives back a command with the same
// members. Each handler must return an OrderedJson, which is why the null cases are spelled out as
// one.
OrderedJson PayloadJson(const Command& command) {
  return std::visit(Overload{
                        [](const DispatchCommand& c) {
                          // The agent id and the objective are written even when empty; the
                          // provider, the model and the two links are left out then.
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "agentId", c.AgentID);
                          PayloadText(out, "provider", c.Provider, true);
                          PayloadText(out, "model", c.Model, true);
                          PayloadText(out, "objective", c.Objective);
                          PayloadTexts(out, "constraints", c.Constraints);
                          PayloadTexts(out, "acceptanceCriteria", c.AcceptanceCriteria);
                          PayloadText(out, "parentRunId", c.ParentRunID, true);
                          PayloadText(out, "planItemId", c.PlanItemID, true);
                          return out;
                        },
                        [](const ResumeCommand& c) {
                          // The feedback stays in the payload even when empty, whereas empty
                          // criteria are dropped.
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "runId", c.RunID);
                          PayloadText(out, "feedback", c.Feedback);
                          PayloadTexts(out, "acceptanceCriteria", c.AcceptanceCriteria);
                          return out;
                        },
                        [](const AcceptCommand& c) {
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "runId", c.RunID);
                          PayloadText(out, "summary", c.Summary, true);
                          return out;
                        },
                        [](const CancelCommand& c) {
                          // Only the reason is optional; the run id is written in any case.
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "runId", c.RunID);
                          PayloadText(out, "reason", c.Reason, true);
                          return out;
                        },
                        [](const UpdatePlanCommand& c) {
                          OrderedJson out = OrderedJson::object();
                          // The key is written even without a plan. Its null counts as absent in
                          // Field, so the command decodes to an unset plan again.
                          out["plan"] = c.Plan ? ToJson(*c.Plan) : OrderedJson(nullptr);
                          return out;
                        },
                        [](const AskUserCommand& c) {
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "question", c.Question);
                          PayloadTexts(out, "options", c.Options);
                          return out;
                        },
                        [](const WaitCommand&) { return OrderedJson(nullptr); },
                        [](const FinishCommand& c) {
                          // Status and summary always appear, the two lists only when they have
                          // entries.
                          OrderedJson out = OrderedJson::object();
                          PayloadText(out, "status", c.Status);
                          PayloadText(out, "summary", c.Summary);
                          PayloadRefs(out, "evidence", c.Evidence);
                          PayloadRefs(out, "artifacts", c.Artifacts);
                          return out;
                        },
                    },
                    command);
}

Result<EncodedAction> EncodeAction(const Command& command) {
  EncodedAction out{std::string(KindOf(command)), {}};
  OrderedJson payload = PayloadJson(command);
  // Only "wait" has a null payload. Its text stays empty and not "null", which DecodeAction
  // accepts because it does not look at the payload of that kind.
  if (!payload.is_null()) out.Payload = json::Encode(payload);
  return out;
}

}  // namespace tulm::orchestrator
