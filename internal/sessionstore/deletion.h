// Deletion records: the durable journal of one session's phased deletion in
// `.deletions` of the configuration directory. While a record exists its
// session id cannot be created again.
#ifndef TULM_INTERNAL_SESSIONSTORE_DELETION_H_
#define TULM_INTERNAL_SESSIONSTORE_DELETION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::sessionstore {

// How far a deletion has come; exactly these texts, compared exactly.
using DeletionPhase = std::string;
inline constexpr std::string_view kDeletionPrepared = "prepared";
inline constexpr std::string_view kDeletionQuiesced = "quiesced";
inline constexpr std::string_view kDeletionParentGone = "parent_gone";
inline constexpr std::string_view kDeletionCompleted = "completed";
inline constexpr std::string_view kDeletionQuarantined = "quarantined";

struct DeletionRecord {
  std::string SessionID = {};
  std::string OrchestrationID = {};               // left out when empty
  std::vector<std::string> ActorSessionIDs = {};  // sorted; left out when empty
  bool DeleteWorkdir = false;
  // With DeleteWorkdir, the managed workdir still to be archived: set while
  // the session is live, cleared once it is archived (left out when
  // empty). A deletion resumed after a crash finishes that step with it.
  std::string Workdir = {};
  DeletionPhase Phase = {};
  std::string LastError = {};         // left out when empty
  std::string QuarantineReason = {};  // left out when empty
  int64_t QuarantinedAt = 0;          // Unix ms; left out when 0
  int64_t UpdatedAt = 0;              // Unix ms

  bool operator==(const DeletionRecord&) const = default;
};

// "unrecoverable deletion error": every rule of ValidateDeletionRecord.
const Error& ErrUnrecoverableDeletion();
// "session deletion is in progress": creation and orchestration start
// refused while a record exists.
const Error& ErrDeletionInProgress();
// "deletion record conflicts with live session": a record that does not fit
// the session as it is now.
const Error& ErrDeletionConflict();
// "unsafe managed workdir": every refusal of the managed-workdir check.
const Error& ErrUnsafeManagedWorkdir();

// One unusable file met by a scan of the records: its name inside the
// directory, and why.
struct DeletionRecordIssue {
  std::string File;
  Error Err;
};

struct DeletionRecordScan {
  std::vector<DeletionRecord> records;  // in file-name order
  std::vector<DeletionRecordIssue> issues;
};

// Checks one record; an empty expected id skips the id comparison. Every
// failure wraps ErrUnrecoverableDeletion. Null stands for no record.
Status ValidateDeletionRecord(const DeletionRecord* record, std::string_view expected_session_id);

// Keys in declared order.
json::OrderedJson ToJson(const DeletionRecord& record);
// As a JSON decoder into a record: keys matched exactly first, else without
// regard to case; unknown keys and nulls ignored; wrong types fail.
Status FromJson(const json::OrderedJson& value, DeletionRecord* out);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_DELETION_H_
