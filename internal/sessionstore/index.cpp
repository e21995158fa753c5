#include "internal/sessionstore/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <cerrno>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/session.h"
#include "internal/sessionstore/session_decode.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(fileio::PathError("open", dir, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(path::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fileio::PathError("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool IsSessionDirName(std::string_view name) { return !name.empty() && name[0] != '.' && name != "chat"; }

bool IsIndexable(const Session& s) { return !s.ID.empty() && s.Type == "task" && !s.Workdir.empty(); }

Result<Session> ReadSession(const std::string& path) {
  auto text = fileio::ReadFile(path, kMaxMetaBytes);
  if (!text) return std::unexpected(text.error());
  return DecodeSessionFile(*text);
}

namespace {

// Reads as fileio::ReadFile does, with its errors, into a buffer that is
// reused: no size query and no allocation per file. Records are a few
// kilobytes, so the buffer starts small, and only what is read is touched.
Result<size_t> ReadFileInto(const std::string& path, size_t max_bytes, std::string& buffer) {
  // As there, a named pipe is never waited for: opened without waiting, it
  // reads as empty (or fails) and is no record.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fileio::PathError("open", path, errno));
  if (buffer.size() < 8192) buffer.resize(8192);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fileio::PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > max_bytes) {
      ::close(fd);
      return std::unexpected(fileio::PathError("read", path, EFBIG));
    }
  }
  ::close(fd);
  return used;
}

}  // namespace

Result<Session> ReadSession(const std::string& path, std::string& buffer) {
  auto size = ReadFileInto(path, kMaxMetaBytes, buffer);
  if (!size) return std::unexpected(size.error());
  return DecodeSessionFile(std::string_view(buffer.data(), *size));
}

std::optional<std::map<std::string, Session>> ReadSessionsIndex(const std::string& path) {
  auto text = fileio::ReadFile(path, kMaxIndexBytes);
  if (!text) return std::nullopt;
  return ParseSessionsIndex(*text);
}

std::optional<std::map<std::string, Session>> ParseSessionsIndex(std::string_view text) {
  auto value = ParseOrderedJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, Session> out;
  for (auto& [id, member] : value->items()) {
    Session s;
    if (!member.is_null()) {
      if (auto st = FromJson(member, &s); !st) return std::nullopt;
    }
    out.insert_or_assign(id, std::move(s));
  }
  return out;
}

Result<std::vector<Session>> ReadIndexSessions(const std::string& work_root) {
  auto entries = ListDir(work_root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Session> out;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || !IsSessionDirName(e.name)) continue;
    auto s = ReadSession(path::Join({work_root, e.name, kDataDirName, kMetaName}));
    if (!s || !IsIndexable(*s)) continue;
    out.push_back(std::move(*s));
  }
  SortSessions(out);
  return out;
}

IndexMember EncodeIndexMember(const Session& s) {
  std::string scratch;
  scratch.reserve(2048);
  return EncodeIndexMember(s, scratch);
}

namespace {

void AppendIndexMemberText(std::string& out, const Session& s) {
  out += "  ";
  json::AppendString(out, s.ID);
  out += ": ";
  AppendSessionText(out, s, "  ");
}

}  // namespace

IndexMember EncodeIndexMember(const Session& s, std::string& scratch) {
  IndexMember m = MeasureIndexMember(s, scratch);
  // Kept for every session: sized to the text, with no room to spare.
  m.text = scratch;
  return m;
}

IndexMember MeasureIndexMember(const Session& s, std::string& scratch) {
  scratch.clear();
  AppendIndexMemberText(scratch, s);
  return IndexMember{s.ID, s.UpdateTime, s.CreateTime, {}, scratch.size()};
}

SessionCandidate::SessionCandidate(Session s, std::string found_in, IndexMember encoded)
    : path(std::move(found_in)), member(std::move(encoded)) {
  // A map of one entry has its bucket inline: this allocates the node only.
  StringMap<Session> one;
  std::string id = s.ID;
  node = one.extract(one.emplace(std::move(id), std::move(s)).first);
}

namespace {

constexpr std::string_view kIndexOpen = "{\n";
constexpr std::string_view kMemberSeparator = ",\n";
constexpr std::string_view kIndexClose = "\n}\n";
constexpr std::string_view kEmptyIndex = "{\n}\n";

// Index order: the newest update first, then the newest creation, then the
// id.
bool IndexOrderLess(const IndexMember& a, const IndexMember& b) {
  if (a.update_time != b.update_time) return a.update_time > b.update_time;
  if (a.create_time != b.create_time) return a.create_time > b.create_time;
  return a.id < b.id;
}

void SortIndexMembers(std::vector<const IndexMember*>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const IndexMember* a, const IndexMember* b) { return IndexOrderLess(*a, *b); });
}

// Consumes `s` from the front of `text` when it is there.
bool Consume(std::string_view& text, std::string_view s) {
  if (!text.starts_with(s)) return false;
  text.remove_prefix(s.size());
  return true;
}

// The index text of sorted members, a piece at a time: the open, the
// members joined by separators, the close. Stops, false, at the first piece
// that `put` refuses.
template <typename Put>
bool PutIndexPieces(const std::vector<const IndexMember*>& sorted, Put put) {
  if (sorted.empty()) return put(kEmptyIndex);
  if (!put(kIndexOpen)) return false;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && !put(kMemberSeparator)) return false;
    if (!put(sorted[i]->text)) return false;
  }
  return put(kIndexClose);
}

// Where each sorted member's text starts in their index text, and the size
// of the whole; from the members' sizes, so their texts need not be kept.
size_t IndexTextLayout(const std::vector<const IndexMember*>& sorted, std::vector<size_t>* offsets) {
  if (sorted.empty()) return kEmptyIndex.size();
  if (offsets) offsets->reserve(sorted.size());
  size_t at = kIndexOpen.size();
  for (const IndexMember* m : sorted) {
    if (offsets) offsets->push_back(at);
    at += m->size + kMemberSeparator.size();
  }
  // The last member has the close after it rather than a separator.
  return at - kMemberSeparator.size() + kIndexClose.size();
}

size_t IndexTextSize(const std::vector<const IndexMember*>& sorted) { return IndexTextLayout(sorted, nullptr); }

}  // namespace

bool IndexTextEquals(std::vector<const IndexMember*> members, std::string_view text) {
  SortIndexMembers(members);
  return PutIndexPieces(members, [&](std::string_view piece) { return Consume(text, piece); }) && text.empty();
}

namespace {

// Reads `size` bytes at `offset` into `out`; false when the file has fewer.
bool ReadExactlyAt(int fd, size_t offset, size_t size, std::string& out) {
  return fileio::ReadAt(fd, static_cast<int64_t>(offset), size, out) == 0 && out.size() == size;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool HasAt(std::string_view text, size_t at, std::string_view piece) {
  return at <= text.size() && text.substr(at, piece.size()) == piece;
}

}  // namespace

bool LoadIndexMemberTexts(std::vector<IndexMember*> members, std::string_view text) {
  std::stable_sort(members.begin(), members.end(),
                   [](const IndexMember* a, const IndexMember* b) { return IndexOrderLess(*a, *b); });
  std::vector<const IndexMember*> sorted(members.begin(), members.end());
  std::vector<size_t> offsets;
  if (IndexTextLayout(sorted, &offsets) != text.size()) return false;
  if (members.empty()) return text == kEmptyIndex;
  // The sizes place every member; the pieces between them must be the
  // index's own for the texts to be where the sizes say.
  if (!HasAt(text, 0, kIndexOpen)) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    std::string_view after = i + 1 < members.size() ? kMemberSeparator : kIndexClose;
    if (!HasAt(text, offsets[i] + members[i]->size, after)) return false;
  }
  for (size_t i = 0; i < members.size(); ++i) members[i]->text = text.substr(offsets[i], members[i]->size);
  return true;
}

std::optional<FileStamp> MatchIndexFile(std::vector<IndexedSession> members, const std::string& path,
                                        const RunOnThreads& run) {
  // Not waiting for a writer of a named pipe; only a regular file matches.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileStamp stamp = StampOf(st);
  std::stable_sort(members.begin(), members.end(),
                   [](const IndexedSession& a, const IndexedSession& b) { return IndexOrderLess(*a.member, *b.member); });
  std::vector<const IndexMember*> sorted;
  sorted.reserve(members.size());
  for (const IndexedSession& m : members) sorted.push_back(m.member);
  std::vector<size_t> offsets;
  // A file of another size differs without a byte read.
  if (static_cast<uint64_t>(st.st_size) != IndexTextLayout(sorted, &offsets)) return std::nullopt;
  if (members.empty()) {
    std::string text;
    return ReadExactlyAt(fd.get(), 0, kEmptyIndex.size(), text) && text == kEmptyIndex ? std::optional(stamp) : std::nullopt;
  }

  // Each piece holds a run of members, with the separator before each and,
  // in the last piece, the close after the last: together every byte.
  constexpr size_t kMembersPerPiece = 4;
  const size_t pieces = (members.size() + kMembersPerPiece - 1) / kMembersPerPiece;
  std::atomic<size_t> next{0};
  std::atomic<bool> differs{false};
  run([&] {
    std::string file_part;
    std::string encoded;
    for (size_t piece = next++; piece < pieces && !differs.load(std::memory_order_relaxed); piece = next++) {
      const size_t first = piece * kMembersPerPiece;
      const size_t end = std::min(members.size(), first + kMembersPerPiece);
      const bool last = end == members.size();
      const size_t from = offsets[first] - kMemberSeparator.size();
      const size_t to = offsets[end - 1] + sorted[end - 1]->size + (last ? kIndexClose.size() : 0);
      bool same = ReadExactlyAt(fd.get(), from, to - from, file_part);
      for (size_t i = first; same && i < end; ++i) {
        const size_t at = offsets[i] - from;
        same = HasAt(file_part, at - kMemberSeparator.size(), i == 0 ? kIndexOpen : kMemberSeparator);
        encoded.clear();
        AppendIndexMemberText(encoded, *members[i].session);
        same = same && encoded.size() == sorted[i]->size && HasAt(file_part, at, encoded);
      }
      if (same && last) same = HasAt(file_part, file_part.size() - kIndexClose.size(), kIndexClose);
      if (!same) differs = true;
    }
  });
  if (differs) return std::nullopt;
  return stamp;
}

std::string JoinIndexMembers(std::vector<const IndexMember*> members) {
  SortIndexMembers(members);
  std::string out;
  out.reserve(IndexTextSize(members));
  PutIndexPieces(members, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::string EncodeSessionsIndex(const std::vector<const Session*>& records) {
  std::vector<IndexMember> members;
  members.reserve(records.size());
  for (const Session* s : records) members.push_back(EncodeIndexMember(*s));
  std::vector<const IndexMember*> order;
  order.reserve(members.size());
  for (const IndexMember& m : members) order.push_back(&m);
  return JoinIndexMembers(std::move(order));
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

namespace {

// Reads the members' workdirs and nothing else.
class WorkdirReader {
 public:
  using J = json::Json;
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  bool null() { return Scalar(Kind::kNull, nullptr); }
  bool boolean(bool) { return Scalar(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) { return Scalar(Kind::kOther, nullptr); }
  bool number_unsigned(number_unsigned_t) { return Scalar(Kind::kOther, nullptr); }
  bool number_float(number_float_t, const string_t&) { return Scalar(Kind::kOther, nullptr); }
  bool string(string_t& v) { return Scalar(Kind::kString, &v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      // A repeated id: its last member counts, whole.
      member_ = k;
      workdir_.erase(member_);
    } else if (depth_ == 2) {
      in_workdir_ = k == "workdir" || EqualFold(k, "workdir");
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::map<std::string, std::string> Take() { return std::move(workdir_); }

 private:
  enum class Kind { kNull, kString, kOther };

  // The rules a decoder of the whole index applies to what is read here: the
  // index is an object, each member an object or null, a workdir a text.
  bool Scalar(Kind kind, string_t* v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) return kind == Kind::kNull;
    if (depth_ == 2 && in_workdir_) {
      if (kind == Kind::kOther) return false;
      if (kind == Kind::kString) workdir_[member_] = std::move(*v);
    }
    return true;
  }
  bool Open(bool object) {
    if (depth_ <= 1 && !object) return false;
    if (depth_ == 2 && in_workdir_) return false;
    if (++depth_ > json::kMaxDepth) return false;
    in_workdir_ = false;
    return true;
  }
  bool Close() {
    --depth_;
    in_workdir_ = false;
    return true;
  }

  int depth_ = 0;
  bool in_workdir_ = false;
  std::string member_;
  std::map<std::string, std::string> workdir_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> ParseIndexWorkdirs(std::string_view text) {
  WorkdirReader reader;
  try {
    if (!json::Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return reader.Take();
}

std::vector<SessionCandidate> SelectCandidates(std::vector<SessionCandidate> candidates,
                                               const std::optional<std::map<std::string, std::string>>& workdirs,
                                               bool log) {
  std::map<std::string, std::vector<SessionCandidate>> groups;
  for (SessionCandidate& c : candidates) {
    std::string id = c.session().ID;
    groups[id].push_back(std::move(c));
  }
  std::vector<SessionCandidate> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const SessionCandidate& a, const SessionCandidate& b) { return a.path < b.path; });
    size_t chosen = 0;
    if (workdirs) {
      auto member = workdirs->find(id);
      if (member != workdirs->end() && !member->second.empty()) {
        std::string want = path::Clean(member->second);
        for (size_t i = 0; i < group.size(); ++i) {
          if (group[i].session().Workdir == want || group[i].path == want) {
            chosen = i;
            break;
          }
        }
      }
    }
    if (log && group.size() > 1) {
      log::Error("sessionstore duplicate session id", {{"sessionId", id}, {"chosen", group[chosen].path}});
    }
    out.push_back(std::move(group[chosen]));
  }
  return out;
}

}  // namespace tulm::sessionstore
