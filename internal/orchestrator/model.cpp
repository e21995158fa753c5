/*
 * Turns the orchestration record into JSON and back, and offers small helpers to look up and
 * classify its parts. The writers build objects from the inside out and leave out many empty
 * members. The readers walk an object's members, match keys exactly, skip unknown ones and leave
 * defaults where a key is missing, so what a writer omits reads back as the default. Both sides
 * repeat the same key names by hand, and a field must be added to its writer and its reader
 * together. The first error ends the reading and no partial record is returned.
 */
#include "internal/orchestrator/model.h"

#include <utility>

#include "base/strings.h"
#include "base/uuid.h"

namespace tulm::orchestrator {

namespace {

// "Omitted when empty": the empty text, zero, false, null, an empty list or
// object.
bool EmptyValue(const OrderedJson& v) {
  // Looks at the top level only: {} is empty, but {"a": ""} is not, although its one member is.
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  // Each number is read in its own signedness, since an unsigned one above 2^63 - 1 has no int64_t
  // form.
  if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<uint64_t>() == 0 : v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Where omit_empty is set, the empty text and a missing key mean the same to the reader. Members
// written without it are present in every record.
void PutText(OrderedJson& out, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  out[key] = v;
}

// Used with omit_empty for times and limits where 0 stands for "not set", so such a member appears
// only once it has a value.
void PutInt(OrderedJson& out, const char* key, int64_t v, bool omit_empty) {
  if (omit_empty && v == 0) return;
  out[key] = v;
}

// An empty list never shows in the JSON; the reader leaves the list at its default when the key is
// missing.
void PutTexts(OrderedJson& out, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  out[key] = v;
}

// For members that hold free JSON. 0, false, "" and {} are dropped just as null is, so the stored
// record does not tell these apart.
void PutValue(OrderedJson& out, const char* key, const OrderedJson& v) {
  if (EmptyValue(v)) return;
  out[key] = v;
}

// Writes a list of records through the given encoder, in the list's order, and nothing at all for
// an empty list.
template <class T, class F>
void PutList(OrderedJson& out, const char* key, const std::vector<T>& items, F encode) {
  if (items.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(encode(item));
  out[key] = std::move(list);
}

// The texts are written even when empty, so an actor has the same keys each time, apart from the
// resume metadata. The planner and the actor of every run share this form.
OrderedJson ActorJson(const Actor& a) {
  OrderedJson out = OrderedJson::object();
  out["id"] = a.ID;
  out["role"] = a.Role;
  out["agentId"] = a.AgentID;
  out["provider"] = a.Provider;
  out["model"] = a.Model;
  out["runtimeSessionId"] = a.RuntimeSessionID;
  PutValue(out, "resumeMetadata", a.ResumeMetadata);
  out["status"] = a.Status;
  out["createdAt"] = a.CreatedAt;
  out["updatedAt"] = a.UpdatedAt;
  return out;
}

// The reference is a nested object whose id is always there. A maxActiveRuns of 0, which means no
// limit to the dispatch rules, is not written.
OrderedJson PolicyJson(const PolicySnapshot& p) {
  OrderedJson ref = OrderedJson::object();
  ref["id"] = p.Ref.ID;
  PutText(ref, "version", p.Ref.Version, true);
  OrderedJson out = OrderedJson::object();
  out["ref"] = std::move(ref);
  PutText(out, "prompt", p.Prompt, true);
  PutInt(out, "maxActorTurns", p.MaxActorTurns, true);
  PutInt(out, "maxActiveRuns", p.MaxActiveRuns, true);
  PutInt(out, "timeout", p.Timeout, true);
  return out;
}

// Outcome and summary are always present; the reason, the outputs and the lists only when they
// hold something.
OrderedJson SubmissionJson(const Submission& s) {
  OrderedJson out = OrderedJson::object();
  out["id"] = s.ID;
  out["outcome"] = s.Outcome;
  out["summary"] = s.Summary;
  PutText(out, "reason", s.Reason, true);
  PutValue(out, "outputs", s.Outputs);
  PutTexts(out, "completedWork", s.CompletedWork);
  PutTexts(out, "remainingWork", s.RemainingWork);
  PutTexts(out, "discoveries", s.Discoveries);
  // ToJson is overloaded, so its bare name could not be passed as the encoder; the lambda picks
  // the version for a reference.
  PutList(out, "evidence", s.Evidence, [](const Ref& r) { return ToJson(r); });
  PutList(out, "artifacts", s.Artifacts, [](const Ref& r) { return ToJson(r); });
  out["createdAt"] = s.CreatedAt;
  return out;
}

// The status is written in every case, since the resume prompt depends on it to tell pending
// feedback from delivered.
OrderedJson FeedbackJson(const Feedback& f) {
  OrderedJson out = OrderedJson::object();
  out["id"] = f.ID;
  out["message"] = f.Message;
  PutTexts(out, "acceptanceCriteria", f.AcceptanceCriteria);
  out["status"] = f.Status;
  out["createdAt"] = f.CreatedAt;
  return out;
}

// A receipt records an applied request. A missing hash reads back as the empty text.
OrderedJson ReceiptJson(const OperationReceipt& r) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = r.OperationID;
  out["kind"] = r.Kind;
  PutText(out, "requestHash", r.RequestHash, true);
  out["appliedAt"] = r.AppliedAt;
  return out;
}

// Nests the actor, submissions, feedback and receipts, so one run's object carries its whole
// history.
OrderedJson RunJson(const Run& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.ID;
  PutText(out, "parentRunId", r.ParentRunID, true);
  PutText(out, "planItemId", r.PlanItemID, true);
  out["actor"] = ActorJson(r.Actor);
  out["objective"] = r.Objective;
  PutTexts(out, "constraints", r.Constraints);
  PutTexts(out, "acceptanceCriteria", r.AcceptanceCriteria);
  out["status"] = r.Status;
  out["attempt"] = r.Attempt;
  PutList(out, "submissions", r.Submissions, SubmissionJson);
  PutList(out, "feedback", r.Feedback, FeedbackJson);
  PutList(out, "receipts", r.Receipts, ReceiptJson);
  out["createdAt"] = r.CreatedAt;
  // The three times are left out while they are 0, so a run that has not started shows none of
  // them; createdAt is always written.
  PutInt(out, "startedAt", r.StartedAt, true);
  PutInt(out, "turnStartedAt", r.TurnStartedAt, true);
  PutInt(out, "endedAt", r.EndedAt, true);
  return out;
}

// "handled" is written even when false, so an open signal is visible as such in the JSON.
OrderedJson SignalJson(const Signal& s) {
  OrderedJson out = OrderedJson::object();
  out["id"] = s.ID;
  out["type"] = s.Type;
  PutText(out, "runId", s.RunID, true);
  PutValue(out, "data", s.Data);
  out["handled"] = s.Handled;
  out["time"] = s.Time;
  return out;
}

// The attempt count is written even at 0, but a next attempt of 0 is left out; it reads back as
// the default.
OrderedJson EffectJson(const Effect& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.ID;
  out["type"] = e.Type;
  PutText(out, "runId", e.RunID, true);
  out["status"] = e.Status;
  PutValue(out, "payload", e.Payload);
  out["attempt"] = e.Attempt;
  PutText(out, "lastError", e.LastError, true);
  PutInt(out, "nextAttemptAt", e.NextAttemptAt, true);
  out["createdAt"] = e.CreatedAt;
  out["updatedAt"] = e.UpdatedAt;
  return out;
}

OrderedJson DecisionJson(const DecisionRecord& d) {
  OrderedJson out = OrderedJson::object();
  out["id"] = d.ID;
  out["revision"] = d.Revision;
  PutText(out, "summary", d.Summary, true);
  PutTexts(out, "handledSignalIds", d.HandledSignalIDs);
  // A null payload, which is what PayloadJson gives for "wait", leaves an action with its kind
  // alone.
  PutList(out, "actions", d.Actions, [](const RecordedAction& a) {
    OrderedJson action = OrderedJson::object();
    action["kind"] = a.Kind;
    PutValue(action, "payload", a.Payload);
    return action;
  });
  out["createdAt"] = d.CreatedAt;
  return out;
}

// ---- reading ---------------------------------------------------------------

// Each reader takes one member value; null leaves the target as it is.
Status Read(const OrderedJson& v, std::string_view key, std::string& out) { return json::DecodeField(v, key, out); }
// The target's type picks the overload, so the C++ type of a field decides which JSON type its
// member must have.
Status Read(const OrderedJson& v, std::string_view key, bool& out) { return json::DecodeField(v, key, out); }
Status Read(const OrderedJson& v, std::string_view key, int64_t& out) { return json::DecodeField(v, key, out); }

// Takes unsigned numbers and signed ones from 0 up. -1 is refused, as it would otherwise turn into
// 2^64 - 1, and so is 1.0, which is not an integer in JSON form.
Status Read(const OrderedJson& v, std::string_view key, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return std::unexpected(json::FieldTypeError(v, key, "uint64"));
}

// A free value: any JSON.
Status Read(const OrderedJson& v, std::string_view, OrderedJson& out) {
  // Unlike the typed readers, this one stores a null too and overwrites what the target held.
  out = v;
  return {};
}

// For members that must be an object when present. Null keeps the default, and a list or a text is
// an error that names the key.
Status ReadObject(const OrderedJson& v, std::string_view key, OrderedJson& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, key, "object"));
  out = v;
  return {};
}

// Reads into a new list and replaces the target only when every item has been read, so an error
// leaves the target untouched. The result has as many entries as the JSON list.
template <class T, class F>
Status ReadList(const OrderedJson& v, std::string_view key, std::vector<T>& out, F read) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(json::FieldTypeError(v, key, "array"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const OrderedJson& item : v) {
    T value{};
    // The record readers refuse null, so a null item is caught here and kept as a default value:
    // [null, "a"] gives an empty text and "a".
    if (!item.is_null()) {
      if (auto st = read(item, value); !st) return st;
    }
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// An error in an item names the list's key, not the item's position.
Status Read(const OrderedJson& v, std::string_view key, std::vector<std::string>& out) {
  return ReadList(v, key, out, [key](const OrderedJson& item, std::string& s) { return Read(item, key, s); });
}

// Walks an object's members, handing each to `member` (key, value) until
// one fails. Not an object: an error naming `what`.
template <class F>
Status Members(const OrderedJson& v, std::string_view what, F member) {
  // Null is not an object either and fails here. A caller that wants null to mean "keep the
  // default" has to test for it first, as the readers of nested records do.
  if (!v.is_object()) return std::unexpected(json::UnmarshalError(v, what));
  // Members are handled in the order they have in the JSON, so of several bad ones the first in
  // the text is reported. The callbacks return success for a key they do not know, which lets a
  // record with extra members load.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto st = member(std::string_view(it.key()), it.value()); !st) return st;
  }
  return {};
}

// Counterpart of ActorJson. No key is required, so an actor of {} loads with its defaults.
Status ReadActor(const OrderedJson& v, Actor& a) {
  return Members(v, "orchestrator.Actor", [&a](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, a.ID);
    if (k == "role") return Read(m, k, a.Role);
    if (k == "agentId") return Read(m, k, a.AgentID);
    if (k == "provider") return Read(m, k, a.Provider);
    if (k == "model") return Read(m, k, a.Model);
    if (k == "runtimeSessionId") return Read(m, k, a.RuntimeSessionID);
    if (k == "resumeMetadata") return ReadObject(m, k, a.ResumeMetadata);
    if (k == "status") return Read(m, k, a.Status);
    if (k == "createdAt") return Read(m, k, a.CreatedAt);
    if (k == "updatedAt") return Read(m, k, a.UpdatedAt);
    return {};
  });
}

// Accepts any mix of the three members and does not check that one of them is set.
Status ReadRef(const OrderedJson& v, Ref& r) {
  return Members(v, "orchestrator.Ref", [&r](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "type") return Read(m, k, r.Type);
    if (k == "value") return Read(m, k, r.Value);
    if (k == "path") return Read(m, k, r.Path);
    return {};
  });
}

// Adds null handling and the type check of ReadList, so an absent, null or empty list leaves no
// references in a new record.
Status ReadRefs(const OrderedJson& v, std::string_view key, std::vector<Ref>& out) {
  return ReadList(v, key, out, ReadRef);
}

// Counterpart of PolicyJson; a limit that was left out at 0 keeps its default.
Status ReadPolicy(const OrderedJson& v, PolicySnapshot& p) {
  return Members(v, "orchestrator.PolicySnapshot", [&p](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "ref") {
      // Members would refuse a null reference, so it is passed over here and the policy keeps its
      // default one.
      if (m.is_null()) return {};
      return Members(m, "orchestrator.PolicyRef", [&p](std::string_view rk, const OrderedJson& rm) -> Status {
        if (rk == "id") return Read(rm, rk, p.Ref.ID);
        if (rk == "version") return Read(rm, rk, p.Ref.Version);
        return {};
      });
    }
    if (k == "prompt") return Read(m, k, p.Prompt);
    if (k == "maxActorTurns") return Read(m, k, p.MaxActorTurns);
    if (k == "maxActiveRuns") return Read(m, k, p.MaxActiveRuns);
    if (k == "timeout") return Read(m, k, p.Timeout);
    return {};
  });
}

// The outputs must be an object or null, while the outcome is any text; its value is not checked
// here.
Status ReadSubmission(const OrderedJson& v, Submission& s) {
  return Members(v, "orchestrator.Submission", [&s](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, s.ID);
    if (k == "outcome") return Read(m, k, s.Outcome);
    if (k == "summary") return Read(m, k, s.Summary);
    if (k == "reason") return Read(m, k, s.Reason);
    if (k == "outputs") return ReadObject(m, k, s.Outputs);
    if (k == "completedWork") return Read(m, k, s.CompletedWork);
    if (k == "remainingWork") return Read(m, k, s.RemainingWork);
    if (k == "discoveries") return Read(m, k, s.Discoveries);
    if (k == "evidence") return ReadRefs(m, k, s.Evidence);
    if (k == "artifacts") return ReadRefs(m, k, s.Artifacts);
    if (k == "createdAt") return Read(m, k, s.CreatedAt);
    return {};
  });
}

// An unknown status text is loaded as it stands.
Status ReadFeedback(const OrderedJson& v, Feedback& f) {
  return Members(v, "orchestrator.Feedback", [&f](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, f.ID);
    if (k == "message") return Read(m, k, f.Message);
    if (k == "acceptanceCriteria") return Read(m, k, f.AcceptanceCriteria);
    if (k == "status") return Read(m, k, f.Status);
    if (k == "createdAt") return Read(m, k, f.CreatedAt);
    return {};
  });
}

// The hash is loaded unchanged, because a repeated request is recognised by comparing it with a
// new one.
Status ReadReceipt(const OrderedJson& v, OperationReceipt& r) {
  return Members(v, "orchestrator.OperationReceipt", [&r](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "operationId") return Read(m, k, r.OperationID);
    if (k == "kind") return Read(m, k, r.Kind);
    if (k == "requestHash") return Read(m, k, r.RequestHash);
    if (k == "appliedAt") return Read(m, k, r.AppliedAt);
    return {};
  });
}

// Reads the whole tree below a run. A bad member anywhere inside, even in a single feedback entry,
// fails the run and with it the record.
Status ReadRun(const OrderedJson& v, Run& r) {
  return Members(v, "orchestrator.Run", [&r](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, r.ID);
    if (k == "parentRunId") return Read(m, k, r.ParentRunID);
    if (k == "planItemId") return Read(m, k, r.PlanItemID);
    // Null is tested first because ReadActor takes objects only.
    if (k == "actor") return m.is_null() ? Status() : ReadActor(m, r.Actor);
    if (k == "objective") return Read(m, k, r.Objective);
    if (k == "constraints") return Read(m, k, r.Constraints);
    if (k == "acceptanceCriteria") return Read(m, k, r.AcceptanceCriteria);
    if (k == "status") return Read(m, k, r.Status);
    if (k == "attempt") return Read(m, k, r.Attempt);
    if (k == "submissions") return ReadList(m, k, r.Submissions, ReadSubmission);
    if (k == "feedback") return ReadList(m, k, r.Feedback, ReadFeedback);
    if (k == "receipts") return ReadList(m, k, r.Receipts, ReadReceipt);
    if (k == "createdAt") return Read(m, k, r.CreatedAt);
    if (k == "startedAt") return Read(m, k, r.StartedAt);
    if (k == "turnStartedAt") return Read(m, k, r.TurnStartedAt);
    if (k == "endedAt") return Read(m, k, r.EndedAt);
    return {};
  });
}

// The data goes through the reader for free values, so it may be of any JSON type.
Status ReadSignal(const OrderedJson& v, Signal& s) {
  return Members(v, "orchestrator.Signal", [&s](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, s.ID);
    if (k == "type") return Read(m, k, s.Type);
    if (k == "runId") return Read(m, k, s.RunID);
    if (k == "data") return Read(m, k, s.Data);
    if (k == "handled") return Read(m, k, s.Handled);
    if (k == "time") return Read(m, k, s.Time);
    return {};
  });
}

// Restores the status exactly as stored, so an effect saved as "running" is still "running" after
// loading; nothing is reset here.
Status ReadEffect(const OrderedJson& v, Effect& e) {
  return Members(v, "orchestrator.Effect", [&e](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, e.ID);
    if (k == "type") return Read(m, k, e.Type);
    if (k == "runId") return Read(m, k, e.RunID);
    if (k == "status") return Read(m, k, e.Status);
    if (k == "payload") return Read(m, k, e.Payload);
    if (k == "attempt") return Read(m, k, e.Attempt);
    if (k == "lastError") return Read(m, k, e.LastError);
    if (k == "nextAttemptAt") return Read(m, k, e.NextAttemptAt);
    if (k == "createdAt") return Read(m, k, e.CreatedAt);
    if (k == "updatedAt") return Read(m, k, e.UpdatedAt);
    return {};
  });
}

// The actions are read two levels deep, by a list reader around an object reader, and an error
// inside an action ends the decision as well.
Status ReadDecision(const OrderedJson& v, DecisionRecord& d) {
  return Members(v, "orchestrator.DecisionRecord", [&d](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, d.ID);
    if (k == "revision") return Read(m, k, d.Revision);
    if (k == "summary") return Read(m, k, d.Summary);
    if (k == "handledSignalIds") return Read(m, k, d.HandledSignalIDs);
    if (k == "actions") {
      // The payload stays plain JSON and is not decoded into a command, so an old decision loads
      // without its payload being checked.
      return ReadList(m, k, d.Actions, [](const OrderedJson& item, RecordedAction& a) {
        return Members(item, "orchestrator.RecordedAction", [&a](std::string_view ak, const OrderedJson& am) -> Status {
          if (ak == "kind") return Read(am, ak, a.Kind);
          if (ak == "payload") return Read(am, ak, a.Payload);
          return {};
        });
      });
    }
    if (k == "createdAt") return Read(m, k, d.CreatedAt);
    return {};
  });
}

// Used both for the stored record and for a plan the planner sends. Ids may be missing and item
// statuses may be any text as far as this reader goes.
Status ReadPlan(const OrderedJson& v, Plan& p) {
  return Members(v, "orchestrator.Plan", [&p](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "id") return Read(m, k, p.ID);
    if (k == "summary") return Read(m, k, p.Summary);
    if (k == "items") {
      return ReadList(m, k, p.Items, [](const OrderedJson& item, PlanItem& i) {
        return Members(item, "orchestrator.PlanItem", [&i](std::string_view ik, const OrderedJson& im) -> Status {
          if (ik == "id") return Read(im, ik, i.ID);
          if (ik == "title") return Read(im, ik, i.Title);
          if (ik == "status") return Read(im, ik, i.Status);
          return {};
        });
      });
    }
    if (k == "updatedAt") return Read(m, k, p.UpdatedAt);
    return {};
  });
}

}  // namespace

// Three empty members give {}, which reads back as an empty reference.
OrderedJson ToJson(const Ref& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "type", r.Type, true);
  PutText(out, "value", r.Value, true);
  PutText(out, "path", r.Path, true);
  return out;
}

// Also used for the payload of a plan update, so a change of keys here affects committed actions
// as well as stored records. The id is always written, even when empty.
OrderedJson ToJson(const Plan& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = p.ID;
  PutText(out, "summary", p.Summary, true);
  PutList(out, "items", p.Items, [](const PlanItem& i) {
    OrderedJson item = OrderedJson::object();
    item["id"] = i.ID;
    PutText(item, "title", i.Title, true);
    PutText(item, "status", i.Status, true);
    return item;
  });
  PutInt(out, "updatedAt", p.UpdatedAt, true);
  return out;
}

// The root of the writers. Lists keep their order, which matters for effects: the dispatch rules
// go by it when the budget is short or two are due at once.
OrderedJson ToJson(const State& s) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = s.SchemaVersion;
  out["id"] = s.ID;
  out["status"] = s.Status;
  out["revision"] = s.Revision;
  PutText(out, "goal", s.Goal, true);
  PutTexts(out, "constraints", s.Constraints);
  PutText(out, "startOperationId", s.StartOperationID, true);
  out["policy"] = PolicyJson(s.Policy);
  out["planner"] = ActorJson(s.Planner);
  // An unset plan has no key, while a plan with nothing in it is written as an object with an
  // empty id, so the two stay distinct after loading.
  if (s.Plan) out["plan"] = ToJson(*s.Plan);
  PutList(out, "runs", s.Runs, RunJson);
  PutList(out, "signals", s.Signals, SignalJson);
  PutList(out, "effects", s.Effects, EffectJson);
  PutList(out, "decisions", s.Decisions, DecisionJson);
  out["createdAt"] = s.CreatedAt;
  out["updatedAt"] = s.UpdatedAt;
  return out;
}

Result<Ref> RefFromJson(const OrderedJson& value, std::string_view) {
  Ref r;
  // ReadRef takes only objects, so null becomes an empty reference here.
  if (value.is_null()) return r;
  if (auto st = ReadRef(value, r); !st) return std::unexpected(st.error());
  return r;
}

// Has no special case for null and reports it as an error. DecodeUpdatePlan does not run into
// that, as its lookup already treats a null plan as absent.
Result<Plan> PlanFromJson(const OrderedJson& value) {
  Plan p;
  if (auto st = ReadPlan(value, p); !st) return std::unexpected(st.error());
  return p;
}

// Fills a local record that is handed out only if every member could be read. Policy, planner and
// plan get a null test of their own, since their readers accept objects only.
Result<State> FromJson(const OrderedJson& value) {
  State s;
  Status st = Members(value, "orchestrator.State", [&s](std::string_view k, const OrderedJson& m) -> Status {
    if (k == "schemaVersion") return Read(m, k, s.SchemaVersion);
    if (k == "id") return Read(m, k, s.ID);
    if (k == "status") return Read(m, k, s.Status);
    if (k == "revision") return Read(m, k, s.Revision);
    if (k == "goal") return Read(m, k, s.Goal);
    if (k == "constraints") return Read(m, k, s.Constraints);
    if (k == "startOperationId") return Read(m, k, s.StartOperationID);
    if (k == "policy") return m.is_null() ? Status() : ReadPolicy(m, s.Policy);
    if (k == "planner") return m.is_null() ? Status() : ReadActor(m, s.Planner);
    if (k == "plan") {
      if (m.is_null()) return {};
      // Read into a local first, so the optional is set only by a plan that was read to its end.
      Plan plan;
      if (auto pst = ReadPlan(m, plan); !pst) return pst;
      s.Plan = std::move(plan);
      return {};
    }
    if (k == "runs") return ReadList(m, k, s.Runs, ReadRun);
    if (k == "signals") return ReadList(m, k, s.Signals, ReadSignal);
    if (k == "effects") return ReadList(m, k, s.Effects, ReadEffect);
    if (k == "decisions") return ReadList(m, k, s.Decisions, ReadDecision);
    if (k == "createdAt") return Read(m, k, s.CreatedAt);
    if (k == "updatedAt") return Read(m, k, s.UpdatedAt);
    return {};
  });
  // The wrapping tells a damaged record apart from a bad payload, as both can fail with the same
  // member error.
  if (!st) return std::unexpected(Wrapf(st.error(), "decode orchestration record"));
  return s;
}

// For the orchestration as a whole, not for a run: "accepted" is no end state here.
bool IsTerminal(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
}

// A run ends by being accepted, not completed. A submitted run is not at its end, so this returns
// false for it.
bool IsTerminalRunStatus(std::string_view status) {
  return status == kRunAccepted || status == kStatusFailed || status == kStatusCancelled;
}

// Creates an idle actor with both times set to now_ms. The ids are drawn here, so two calls with
// the same arguments give different actors.
Actor NewActor(std::string_view role, std::string_view agent_id, std::string_view provider, std::string_view model,
               int64_t now_ms) {
  Actor a;
  a.ID = NewUUIDv7();
  // Draws again until the session id differs from the actor's own id, so the two can never be
  // mistaken for each other.
  do {
    a.RuntimeSessionID = NewUUIDv7();
  } while (a.RuntimeSessionID == a.ID);
  a.Role = std::string(role);
  a.AgentID = std::string(agent_id);
  a.Provider = std::string(provider);
  a.Model = std::string(model);
  a.Status = "idle";
  a.CreatedAt = now_ms;
  a.UpdatedAt = now_ms;
  return a;
}

// Returns the first match, or null when there is none. The pointer leads into the vector of runs,
// so adding or removing runs may invalidate it; look the run up again after such a change.
Run* FindRun(State& state, std::string_view id) {
  for (Run& r : state.Runs) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// The read-only twin for callers that hold a const record, with the same first match and the same
// null.
const Run* FindRun(const State& state, std::string_view id) {
  for (const Run& r : state.Runs) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// Reuses the const search. Casting const away is allowed because the record passed in is itself
// not const.
Effect* FindEffect(State& state, std::string_view id) {
  return const_cast<Effect*>(FindEffect(static_cast<const State&>(state), id));
}

// The pointer is valid only while the list of effects is not changed in size, and not beyond the
// life of the record or copy it was searched in.
const Effect* FindEffect(const State& state, std::string_view id) {
  for (const Effect& e : state.Effects) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

}  // namespace tulm::orchestrator
