// The store's event log operations: stamping, ordinals and sequence numbers,
// and the cache of event sets loaded from `session.jsonl`.
#include <sys/stat.h>

#include <algorithm>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "internal/acp/readers.h"
#include "internal/acp/update.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

// What a log's events take in memory, per byte of the file, as a guess made
// before it is read: room is made for that much first.
constexpr int64_t kMemoryPerLogByte = 2;
// The longest method or kind a marker of a too-large event repeats.
constexpr size_t kMaxMarkerName = 200;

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

// Heap bytes as the allocator hands them out: the request and its header,
// rounded up to 16.
int64_t Allocated(size_t n) { return static_cast<int64_t>((n + 8 + 15) / 16 * 16); }

int64_t StringHeap(const std::string& s) { return s.capacity() > 15 ? Allocated(s.capacity() + 1) : 0; }

// What a JSON value holds on the heap beyond its own 16 bytes, as the JSON
// library keeps it (objects as ordered trees, arrays as vectors).
int64_t JsonHeap(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      const auto& object = v.get_ref<const Json::object_t&>();
      int64_t bytes = Allocated(sizeof(Json::object_t));
      for (const auto& [key, member] : object) {
        bytes += Allocated(32 + sizeof(std::string) + sizeof(Json)) + StringHeap(key) + JsonHeap(member);
      }
      return bytes;
    }
    case Json::value_t::array: {
      const auto& array = v.get_ref<const Json::array_t&>();
      int64_t bytes = Allocated(sizeof(Json::array_t)) + Allocated(array.capacity() * sizeof(Json));
      for (const Json& e : array) bytes += JsonHeap(e);
      return bytes;
    }
    case Json::value_t::string:
      return Allocated(sizeof(std::string)) + StringHeap(v.get_ref<const std::string&>());
    case Json::value_t::binary:
      return Allocated(sizeof(Json::binary_t) + v.get_binary().size());
    default:
      return 0;
  }
}

// What one event in a set takes: the event and its shared owner, its entry
// in the set, its texts and its params. Typed params are counted by the
// length of their line (`line_bytes`), which they are never far from.
int64_t EventMemory(const acp::SessionEvent& e, size_t line_bytes) {
  int64_t bytes = Allocated(sizeof(acp::SessionEvent) + 16) + Allocated(32 + sizeof(std::string) + 16) +
                  2 * StringHeap(e.id) + StringHeap(e.method) + StringHeap(e.track);
  if (const Json* params = e.params.AsJson()) return bytes + JsonHeap(*params);
  return bytes + static_cast<int64_t>(line_bytes);
}

// Long names are cut (the encoder makes whole characters of what is cut).
std::string Clip(std::string_view s) {
  if (s.size() <= kMaxMarkerName) return std::string(s);
  return std::string(s.substr(0, kMaxMarkerName)) + "...";
}

// Stands in for an event whose line the log's reader would refuse: a
// system text with the event's id, time and ordinal that says what was left
// out.
acp::SessionEvent OversizedMarker(const acp::SessionEvent& e, std::string_view session_id, size_t bytes) {
  std::string kind = Clip(acp::Kind(e.method, e.params));
  std::string method = Clip(e.method);
  acp::CustomParams params;
  params.session_id = std::string(session_id);
  params.data = fmt::format("{} event of {} bytes was too large to store and is left out", kind, bytes);
  params.meta = Json{{"agent", "tulm"}, {"omittedEvent", {{"method", method}, {"kind", kind}, {"bytes", bytes}}}};
  return acp::SessionEvent{.id = e.id,
                           .method = acp::CustomMethod("tulm", "system/text"),
                           .params = std::move(params),
                           .time = e.time,
                           .ordinal = e.ordinal,
                           .seq = 0,
                           .track = std::string(kTrackSystem)};
}

bool SharedEventBefore(const Store::EventPtr& a, const Store::EventPtr& b) { return EventBefore(*a, *b); }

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
  bool counted = false;
  {
    std::shared_lock lock(mu_);
    counted = counted_.contains(session_id);
  }
  // The counters give numbers only once they have taken in the whole log; a
  // log let go from the cache since is not read again for that.
  if (!counted) {
    if (auto loaded = LoadEventsWithSessionLockHeld(session_id); !loaded) return std::unexpected(loaded.error());
  }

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

  size_t line_bytes = 0;
  if (!track.chunk) {
    auto line = acp::Marshal(*event);
    if (!line) return std::unexpected(Wrapf(line.error(), "append session event"));
    if (line->size() > kMaxEventLine) {
      log::Warn("session event too large for the log, stored as a marker",
                {{"sessionId", session_id}, {"method", Clip(event->method)}, {"bytes", line->size()}});
      *event = OversizedMarker(*event, session_id, line->size());
      line = acp::Marshal(*event);
      if (!line) return std::unexpected(Wrapf(line.error(), "append session event"));
    }
    line_bytes = line->size();
    std::string file = path::Join({workdir, kDataDirName, kEventsName});
    if (auto s = AppendEventLine(file, std::move(*line), clean); !s) {
      std::unique_lock lock(mu_);
      if (auto it = clean_logs_.find(session_id); it != clean_logs_.end()) clean_logs_.erase(it);
      return std::unexpected(Wrapf(s.error(), "append session event"));
    }
  }

  std::unique_lock lock(mu_);
  if (!sessions_.contains(session_id)) return std::unexpected(ErrNotExist());
  if (!track.chunk && !clean) clean_logs_.emplace(session_id);
  // A log that is not in the cache has the event in its file, and the next
  // read finds it there.
  if (auto loaded = events_.find(session_id); loaded != events_.end()) {
    LoadedEvents& l = loaded->second;
    int64_t bytes = EventMemory(*event, line_bytes);
    auto [slot, added] = l.set.try_emplace(event->id, nullptr);
    if (!added) {
      int64_t old_bytes = EventMemory(*slot->second, 0);
      l.bytes -= old_bytes;
      cached_event_bytes_ -= old_bytes;
    }
    slot->second = std::make_shared<const acp::SessionEvent>(*event);
    l.bytes += bytes;
    cached_event_bytes_ += bytes;
    l.used = ++use_clock_;
    EvictEventsLocked(options_.event_cache_bytes);
  }
  return *event;
}

std::optional<std::vector<Store::EventPtr>> Store::SharedEvents(std::string_view session_id) {
  auto events = EnsureEventsLoaded(session_id);
  if (!events) return std::nullopt;
  std::sort(events->begin(), events->end(), SharedEventBefore);
  return std::move(*events);
}

std::optional<std::vector<acp::SessionEvent>> Store::Events(std::string_view session_id) {
  auto shared = SharedEvents(session_id);
  if (!shared) return std::nullopt;
  std::vector<acp::SessionEvent> out;
  out.reserve(shared->size());
  for (const EventPtr& e : *shared) out.push_back(*e);
  return out;
}

int64_t Store::CachedEventBytes() const {
  std::shared_lock lock(mu_);
  return cached_event_bytes_;
}

Result<std::vector<Store::EventPtr>> Store::EnsureEventsLoaded(std::string_view id) {
  {
    std::shared_lock lock(mu_);
    if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
    if (auto loaded = events_.find(id); loaded != events_.end()) {
      loaded->second.used = ++use_clock_;
      std::vector<EventPtr> out;
      out.reserve(loaded->second.set.size());
      for (const auto& [eid, e] : loaded->second.set) out.push_back(e);
      return out;
    }
  }
  auto session_lock = GetSessionLock(id);
  std::lock_guard guard(*session_lock);
  return LoadEventsWithSessionLockHeld(id);
}

Result<std::vector<Store::EventPtr>> Store::LoadEventsWithSessionLockHeld(std::string_view id) {
  std::string workdir;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    if (auto loaded = events_.find(id); loaded != events_.end()) {
      loaded->second.used = ++use_clock_;
      std::vector<EventPtr> out;
      out.reserve(loaded->second.set.size());
      for (const auto& [eid, e] : loaded->second.set) out.push_back(e);
      return out;
    }
    workdir = it->second.Workdir;
  }
  std::string file = path::Join({workdir, kDataDirName, kEventsName});
  // Room is made before the read rather than after it, so that the cache and
  // the log just read are not in memory in full at once.
  if (struct stat st; ::stat(file.c_str(), &st) == 0) {
    std::unique_lock lock(mu_);
    EvictEventsLocked(options_.event_cache_bytes - static_cast<int64_t>(st.st_size) * kMemoryPerLogByte);
  }
  auto events = ReadEvents(file);
  if (!events) return std::unexpected(events.error());
  std::vector<EventPtr> installed;
  std::unique_lock lock(mu_);
  if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
  InstallEventsLocked(std::string(id), std::move(*events), &installed);
  EvictEventsLocked(options_.event_cache_bytes);
  return installed;
}

void Store::InstallEventsLocked(const std::string& id, std::vector<acp::SessionEvent> events,
                                std::vector<EventPtr>* installed) {
  DropEventsLocked(id);
  LoadedEvents& l = events_.try_emplace(id).first->second;
  l.set.reserve(events.size());
  int64_t max_ordinal = 0;
  int64_t max_seq = 0;
  for (acp::SessionEvent& e : events) {
    max_ordinal = std::max(max_ordinal, e.ordinal);
    max_seq = std::max(max_seq, e.seq);
    l.bytes += EventMemory(e, 0);
    std::string eid = e.id;
    auto shared = std::make_shared<const acp::SessionEvent>(std::move(e));
    if (installed) installed->push_back(shared);
    l.set.insert_or_assign(std::move(eid), std::move(shared));
  }
  l.used = ++use_clock_;
  cached_event_bytes_ += l.bytes;
  // Counters only grow: a log taken in raises them to what it holds.
  int64_t& ordinal = session_ordinals_[id];
  ordinal = std::max(ordinal, max_ordinal);
  int64_t& seq = session_seqs_[id];
  seq = std::max(seq, max_seq);
  counted_.insert(id);
}

void Store::DropEventsLocked(std::string_view id) {
  auto it = events_.find(id);
  if (it == events_.end()) return;
  cached_event_bytes_ -= it->second.bytes;
  events_.erase(it);
}

void Store::EvictEventsLocked(int64_t budget) {
  if (cached_event_bytes_ <= budget) return;
  std::vector<std::pair<uint64_t, StringMap<LoadedEvents>::iterator>> order;
  {
    std::lock_guard pins(pins_->mu);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (!pins_->count.contains(it->first)) order.emplace_back(it->second.used.load(), it);
    }
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [used, it] : order) {
    if (cached_event_bytes_ <= budget) break;
    cached_event_bytes_ -= it->second.bytes;
    events_.erase(it);
  }
}

}  // namespace tulm::sessionstore
