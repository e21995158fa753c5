// The store's event log operations: stamping, ordinals and sequence numbers,
// and the in-memory event sets loaded from `session.jsonl`.
#include "base/path.h"
#include "base/uuid.h"
#include "internal/acp/readers.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

// Writes the sequence number into generic params at `_meta.tulm.seq`, unless
// a number other than 0 stands there already.
void StampParamsSeq(acp::Params& params, int64_t seq) {
  Json* object = params.MutableJson();
  if (object == nullptr || !object->is_object()) return;
  Json& meta = (*object)["_meta"];
  if (!meta.is_object()) meta = Json::object();
  Json& tulm = meta["tulm"];
  if (!tulm.is_object()) tulm = Json::object();
  auto existing = tulm.find("seq");
  if (existing != tulm.end() && acp::ParseSeq(*existing) != 0) return;
  tulm["seq"] = seq;
}

}  // namespace

Result<acp::SessionEvent> Store::UpsertEvent(std::string_view session_id, acp::SessionEvent* event) {
  if (event == nullptr) return std::unexpected(Error("event is nil"));
  if (session_id.empty()) return std::unexpected(Error("sessionId is required"));

  // Stamped before any lock: a caller sees its values even when storing fails.
  if (event->id.empty()) event->id = NewUUIDv7();
  if (event->time == 0) event->time = NowMs();
  Track track = TrackOf(event->method, event->params);
  if (event->track.empty()) event->track = std::string(track.track);
  if (event->seq == 0 && track.seq != 0) event->seq = track.seq;

  {
    // No mutex is made for an id that names no session.
    std::shared_lock lock(mu_);
    if (!sessions_.contains(session_id)) return std::unexpected(ErrNotExist());
  }
  auto session_lock = GetSessionLock(session_id);
  std::lock_guard session_guard(*session_lock);
  if (auto s = LoadEventsWithSessionLockHeld(session_id); !s) return std::unexpected(s.error());

  std::string workdir;
  bool clean = false;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    std::string key(session_id);
    int64_t& ordinal = session_ordinals_[key];
    if (event->ordinal <= 0) {
      event->ordinal = ++ordinal;
    } else if (event->ordinal > ordinal) {
      ordinal = event->ordinal;
    }
    int64_t& seq = session_seqs_[key];
    if (event->seq <= 0 && event->track == kTrackModel) {
      event->seq = ++seq;
      StampParamsSeq(event->params, event->seq);
    } else if (event->seq > seq) {
      seq = event->seq;
    }
    workdir = it->second.Workdir;
    clean = clean_logs_.contains(session_id);
  }

  if (!track.chunk) {
    std::string file = path::Join({workdir, kDataDirName, kEventsName});
    if (auto s = AppendEvent(file, *event, clean); !s) {
      std::unique_lock lock(mu_);
      if (auto it = clean_logs_.find(session_id); it != clean_logs_.end()) clean_logs_.erase(it);
      return std::unexpected(Wrapf(s.error(), "append session event"));
    }
  }

  std::unique_lock lock(mu_);
  if (!sessions_.contains(session_id)) return std::unexpected(ErrNotExist());
  if (!track.chunk && !clean) clean_logs_.emplace(session_id);
  auto set = events_.find(session_id);
  if (set == events_.end()) set = events_.emplace(std::string(session_id), EventSet{}).first;
  set->second.insert_or_assign(event->id, *event);
  return *event;
}

std::optional<std::vector<acp::SessionEvent>> Store::Events(std::string_view session_id) {
  if (!EnsureEventsLoaded(session_id)) return std::nullopt;
  std::vector<acp::SessionEvent> out;
  {
    std::shared_lock lock(mu_);
    auto set = events_.find(session_id);
    if (set == events_.end()) return std::nullopt;
    out.reserve(set->second.size());
    for (const auto& [id, e] : set->second) out.push_back(e);
  }
  SortEvents(out);
  return out;
}

Status Store::EnsureEventsLoaded(std::string_view id) {
  {
    std::shared_lock lock(mu_);
    if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
    if (events_.contains(id)) return {};
  }
  auto session_lock = GetSessionLock(id);
  std::lock_guard guard(*session_lock);
  return LoadEventsWithSessionLockHeld(id);
}

Status Store::LoadEventsWithSessionLockHeld(std::string_view id) {
  std::string workdir;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    if (events_.contains(id)) return {};
    workdir = it->second.Workdir;
  }
  auto events = ReadEvents(path::Join({workdir, kDataDirName, kEventsName}));
  if (!events) return std::unexpected(events.error());
  EventSet set;
  int64_t max_ordinal = 0;
  int64_t max_seq = 0;
  for (acp::SessionEvent& e : *events) {
    max_ordinal = std::max(max_ordinal, e.ordinal);
    max_seq = std::max(max_seq, e.seq);
    std::string eid = e.id;
    set.insert_or_assign(std::move(eid), std::move(e));
  }
  std::unique_lock lock(mu_);
  if (events_.contains(id)) return {};
  std::string key(id);
  events_.emplace(key, std::move(set));
  // Counters only grow: a loaded log raises them to what it holds.
  int64_t& ordinal = session_ordinals_[key];
  ordinal = std::max(ordinal, max_ordinal);
  int64_t& seq = session_seqs_[key];
  seq = std::max(seq, max_seq);
  return {};
}

}  // namespace tulm::sessionstore
