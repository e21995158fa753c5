/*
 * Checks deletion records and turns them into JSON and back. ValidateDeletionRecord wraps each
 * failure in one sentinel error, so a caller can tell a record that breaks a rule from an ordinary
 * failure without reading the message. FromJson looks only at shapes and types: a decoded record
 * may still lack an id or carry an unknown phase, so it has to be validated before use. The
 * sentinels are function-local statics, built at first use and shared from then on.
 */
#include "internal/sessionstore/deletion.h"

#include <array>

#include "base/strings.h"

namespace tulm::sessionstore {

namespace {

using json::OrderedJson;

// Compares exactly, so "Prepared" is refused, and so is the empty phase of a default-constructed
// record.
bool ValidPhase(std::string_view phase) {
  for (std::string_view p :
       {kDeletionPrepared, kDeletionQuiesced, kDeletionParentGone, kDeletionCompleted, kDeletionQuarantined}) {
    if (phase == p) return true;
  }
  return false;
}

// Puts the sentinel's text before the detail and keeps the sentinel as the wrapped cause, so Is
// still finds it.
Error Unrecoverable(std::string detail) {
  return Error::Wrap(ErrUnrecoverableDeletion().Message() + ": " + detail, ErrUnrecoverableDeletion());
}

}  // namespace

const Error& ErrUnrecoverableDeletion() {
  static const Error err("unrecoverable deletion error");
  return err;
}

const Error& ErrDeletionInProgress() {
  static const Error err("session deletion is in progress");
  return err;
}

const Error& ErrDeletionConflict() {
  static const Error err("deletion record conflicts with live session");
  return err;
}

const Error& ErrUnsafeManagedWorkdir() {
  static const Error err("unsafe managed workdir");
  return err;
}

Status ValidateDeletionRecord(const DeletionRecord* record, std::string_view expected_session_id) {
  if (record == nullptr) return std::unexpected(Unrecoverable("empty deletion record"));
  if (TrimSpace(record->SessionID).empty()) {
    return std::unexpected(Unrecoverable("missing sessionId in deletion record"));
  }
  // Compared untrimmed: a record holding " s" does not match an expected "s", although the check
  // above trims before it looks for a blank id.
  if (!expected_session_id.empty() && record->SessionID != expected_session_id) {
    return std::unexpected(Unrecoverable("deletion record session id mismatch: got " + Quote(record->SessionID) +
                                         ", want " + Quote(expected_session_id)));
  }
  if (!ValidPhase(record->Phase)) {
    return std::unexpected(Unrecoverable("invalid deletion phase " + Quote(record->Phase)));
  }
  return {};
}

// The order of the assignments is the order of the keys. deleteWorkdir and updatedAt are written
// even at false and 0.
OrderedJson ToJson(const DeletionRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = r.SessionID;
  if (!r.OrchestrationID.empty()) j["orchestrationId"] = r.OrchestrationID;
  if (!r.ActorSessionIDs.empty()) j["actorSessionIds"] = r.ActorSessionIDs;
  j["deleteWorkdir"] = r.DeleteWorkdir;
  if (!r.Workdir.empty()) j["workdir"] = r.Workdir;
  j["phase"] = r.Phase;
  if (!r.LastError.empty()) j["lastError"] = r.LastError;
  if (!r.QuarantineReason.empty()) j["quarantineReason"] = r.QuarantineReason;
  if (r.QuarantinedAt != 0) j["quarantinedAt"] = r.QuarantinedAt;
  j["updatedAt"] = r.UpdatedAt;
  return j;
}

// Decodes into a local record, so a failure leaves *out untouched, and a key missing from value
// ends at its default and not at what *out held before.
Status FromJson(const OrderedJson& value, DeletionRecord* out) {
  if (!value.is_object()) return std::unexpected(json::UnmarshalError(value, "deletion record"));
  static constexpr std::array<std::string_view, 10> kFields = {
      "sessionId", "orchestrationId", "actorSessionIds", "deleteWorkdir", "workdir",
      "phase",     "lastError",       "quarantineReason", "quarantinedAt", "updatedAt"};
  DeletionRecord r;
  for (const auto& [name, member] : json::MatchMembers(value, kFields)) {
    const OrderedJson& v = *member;
    Status s;
    if (name == "sessionId") s = json::DecodeField(v, name, r.SessionID);
    else if (name == "orchestrationId") s = json::DecodeField(v, name, r.OrchestrationID);
    else if (name == "deleteWorkdir") s = json::DecodeField(v, name, r.DeleteWorkdir);
    else if (name == "workdir") s = json::DecodeField(v, name, r.Workdir);
    else if (name == "phase") s = json::DecodeField(v, name, r.Phase);
    else if (name == "lastError") s = json::DecodeField(v, name, r.LastError);
    else if (name == "quarantineReason") s = json::DecodeField(v, name, r.QuarantineReason);
    else if (name == "quarantinedAt") s = json::DecodeField(v, name, r.QuarantinedAt);
    else if (name == "updatedAt") s = json::DecodeField(v, name, r.UpdatedAt);
    else if (name == "actorSessionIds" && !v.is_null()) {
      if (!v.is_array()) {
        s = std::unexpected(json::FieldTypeError(v, name, "array"));
      } else {
        // Gathered aside and moved over only when each element decoded; a bad one leaves its error
        // in s, which is returned below.
        std::vector<std::string> ids;
        for (const OrderedJson& id : v) {
          std::string text;
          if (s = json::DecodeField(id, name, text); !s) break;
          ids.push_back(std::move(text));
        }
        if (s) r.ActorSessionIDs = std::move(ids);
      }
    }
    if (!s) return s;
  }
  *out = std::move(r);
  return {};
}

}  // namespace tulm::sessionstore
