// The store's event log operations: stamping, ordinals and sequence numbers,
// and the cache of event sets loaded from `session.jsonl`.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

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

Result<acp::SessionEvent> Store::UpsertEvent(std::string_view session_id, acp::SessionEvent* event,
                                             std::string* written) {
  if (event == nullptr) return std::unexpected(Error("event is nil"));
  if (session_id.empty()) return std::unexpected(Error("sessionId is required"));
  if (written != nullptr) written->clear();

  // Stamped before any lock: a caller sees its values even when storing fails.
  if (event->id.empty()) event->id = NewUUIDv7();
  if (event->time == 0) event->time = NowMs();
  Track track = TrackOf(event->method, event->params);
  if (event->track.empty()) event->track = std::string(track.track);
  if (event->seq == 0 && track.seq != 0) event->seq = track.seq;

  std::string workdir;
  {
    // No mutex is made for an id that names no session.
    ReaderLock lock(&mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    workdir = it->second.Workdir;
  }
  auto session_log = GetSessionLock(session_id);
  SessionLog& counters = *session_log;
  std::lock_guard session_guard(counters.mu);
  // The counters give numbers only once they have taken in the whole log; a
  // log let go from the cache since is not read again for that.
  if (!counters.counted) {
    if (auto loaded = LoadEventsWithSessionLockHeld(session_id, counters); !loaded) {
      return std::unexpected(loaded.error());
    }
  }
  // Numbered under the session's mutex alone: the events of one session go
  // in order, those of different sessions side by side.
  if (event->ordinal <= 0) {
    event->ordinal = ++counters.ordinal;
  } else if (event->ordinal > counters.ordinal) {
    counters.ordinal = event->ordinal;
  }
  if (event->seq <= 0 && event->track == kTrackModel) {
    event->seq = ++counters.seq;
    StampParamsSeq(event->params, event->seq);
  } else if (event->seq > counters.seq) {
    counters.seq = event->seq;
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
    bool clean = counters.clean;
    counters.clean = false;
    auto appended = AppendEventLine(file, std::move(*line), clean, &counters.file);
    if (!appended) return std::unexpected(Wrapf(appended.error(), "append session event"));
    counters.clean = true;
    if (written != nullptr) *written = std::move(*appended);
  }

  // Copied before the lock: the cache's lock is wanted by every session.
  CachedEvent stored{std::make_shared<const acp::SessionEvent>(*event), 0, track.chunk};
  stored.bytes = EventMemory(*stored.event, line_bytes);
  CachedEvent replaced;
  Evicted evicted;
  {
    ReaderLock lock(&mu_);
    if (!sessions_.contains(session_id)) return std::unexpected(ErrNotExist());
    // A log that is not in the cache has the event in its file, and the next
    // read finds it there.
    WriterLock events_lock(&events_mu_);
    if (auto loaded = events_.find(session_id); loaded != events_.end()) {
      LoadedEvents& l = loaded->second;
      CachedEvent& slot = l.set[event->id];
      // A chunk in the place of a stored event: the set no longer shows
      // the file once its chunks are left out.
      if (stored.chunk && slot.event && !slot.chunk) counters.file.reset();
      if (slot.event && slot.chunk) --l.chunks;
      if (stored.chunk) ++l.chunks;
      l.bytes += stored.bytes - slot.bytes;
      cached_event_bytes_ += stored.bytes - slot.bytes;
      replaced = std::exchange(slot, stored);
      l.used = ++use_clock_;
      EvictEventsLocked(options_.event_cache_bytes, evicted);
    }
  }
  return *stored.event;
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
  ReaderLock lock(&events_mu_);
  return cached_event_bytes_;
}

namespace {

// The events of a loaded log, shared.
template <typename Loaded>
std::vector<Store::EventPtr> SharedOf(const Loaded& loaded) {
  std::vector<Store::EventPtr> out;
  out.reserve(loaded.set.size());
  for (const auto& [eid, e] : loaded.set) out.push_back(e.event);
  return out;
}

}  // namespace

Result<std::vector<Store::EventPtr>> Store::EnsureEventsLoaded(std::string_view id) {
  {
    ReaderLock lock(&mu_);
    if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
    ReaderLock events(&events_mu_);
    if (auto loaded = events_.find(id); loaded != events_.end()) {
      loaded->second.used = ++use_clock_;
      return SharedOf(loaded->second);
    }
  }
  auto session_log = GetSessionLock(id);
  std::lock_guard guard(session_log->mu);
  return LoadEventsWithSessionLockHeld(id, *session_log);
}

Result<std::vector<Store::EventPtr>> Store::LoadEventsWithSessionLockHeld(std::string_view id, SessionLog& counters) {
  std::string workdir;
  {
    ReaderLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    workdir = it->second.Workdir;
    ReaderLock events(&events_mu_);
    if (auto loaded = events_.find(id); loaded != events_.end()) {
      loaded->second.used = ++use_clock_;
      // Made empty by this process's creation: nothing to count.
      counters.counted = true;
      return SharedOf(loaded->second);
    }
  }
  std::string file = path::Join({workdir, kDataDirName, kEventsName});
  // Room is made before the read rather than after it, so that the cache and
  // the log just read are not in memory in full at once.
  if (struct stat st; ::stat(file.c_str(), &st) == 0) {
    Evicted evicted;
    WriterLock events(&events_mu_);
    EvictEventsLocked(options_.event_cache_bytes - static_cast<int64_t>(st.st_size) * kMemoryPerLogByte, evicted);
  }
  auto events = ReadEvents(file, &counters.file);
  if (!events) return std::unexpected(events.error());
  std::vector<EventPtr> installed;
  ReadLog log = PrepareLog(std::move(*events), &installed);
  Evicted evicted;
  ReaderLock lock(&mu_);
  if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
  WriterLock events_lock(&events_mu_);
  InstallEventsLocked(std::string(id), std::move(log), &counters, evicted);
  EvictEventsLocked(options_.event_cache_bytes, evicted);
  return installed;
}

Store::ReadLog Store::PrepareLog(std::vector<acp::SessionEvent> events, std::vector<EventPtr>* shared) {
  ReadLog log;
  log.set.reserve(events.size());
  if (shared) shared->reserve(events.size());
  for (acp::SessionEvent& e : events) {
    log.max_ordinal = std::max(log.max_ordinal, e.ordinal);
    log.max_seq = std::max(log.max_seq, e.seq);
    CachedEvent cached{nullptr, EventMemory(e, 0)};
    log.bytes += cached.bytes;
    std::string eid = e.id;
    cached.event = std::make_shared<const acp::SessionEvent>(std::move(e));
    if (shared) shared->push_back(cached.event);
    log.set.insert_or_assign(std::move(eid), std::move(cached));
  }
  return log;
}

void Store::InstallEventsLocked(const std::string& id, ReadLog log, SessionLog* counters, Evicted& evicted) {
  DropEventsLocked(id, evicted);
  LoadedEvents& l = events_.try_emplace(id).first->second;
  l.set = std::move(log.set);
  l.bytes = log.bytes;
  l.chunks = 0;  // a log holds none
  l.used = ++use_clock_;
  cached_event_bytes_ += l.bytes;
  if (counters == nullptr) return;
  // Counters only grow: a log taken in raises them to what it holds.
  counters->ordinal = std::max(counters->ordinal, log.max_ordinal);
  counters->seq = std::max(counters->seq, log.max_seq);
  counters->counted = true;
}

bool Store::DropChunksLocked(std::string_view id) {
  auto it = events_.find(id);
  if (it == events_.end()) return false;
  LoadedEvents& l = it->second;
  l.used = ++use_clock_;
  if (l.chunks == 0) return true;
  l.chunks = 0;
  int64_t dropped = 0;
  std::erase_if(l.set, [&dropped](const auto& entry) {
    if (!entry.second.chunk) return false;
    dropped += entry.second.bytes;
    return true;
  });
  l.bytes -= dropped;
  cached_event_bytes_ -= dropped;
  return true;
}

void Store::DropEventsLocked(std::string_view id, Evicted& evicted) {
  auto it = events_.find(id);
  if (it == events_.end()) return;
  cached_event_bytes_ -= it->second.bytes;
  evicted.push_back(events_.extract(it));
}

void Store::EvictEventsLocked(int64_t budget, Evicted& evicted) {
  if (cached_event_bytes_ <= budget) return;
  std::vector<std::pair<uint64_t, StringMap<LoadedEvents>::iterator>> order;
  {
    MutexLock pins(&pins_->mu);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (!pins_->count.contains(it->first)) order.emplace_back(it->second.used.load(), it);
    }
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [used, it] : order) {
    if (cached_event_bytes_ <= budget) break;
    cached_event_bytes_ -= it->second.bytes;
    evicted.push_back(events_.extract(it));
  }
}

}  // namespace tulm::sessionstore
