#include "internal/sessionstore/index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "internal/sessionstore/jsonread.h"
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
  auto value = ParseOrderedJson(*text);
  if (!value) return std::unexpected(value.error());
  Session s;
  if (auto st = FromJson(*value, &s); !st) return std::unexpected(st.error());
  return s;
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

Result<std::string> EncodeSessionsIndex(std::vector<const Session*> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Session* a, const Session* b) { return SessionBefore(*a, *b); });
  std::string out = "{\n";
  bool first = true;
  for (const Session* s : records) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json::AppendString(out, s->ID);
    out += ": ";
    std::string record = json::Encode(ToJson(*s), {.indent = 2});
    // Continuation lines carry two more spaces; line feeds inside texts are
    // escaped, so every raw one starts a line.
    size_t from = 0;
    for (size_t nl = record.find('\n'); nl != std::string::npos; nl = record.find('\n', from)) {
      out.append(record, from, nl + 1 - from);
      out += "  ";
      from = nl + 1;
    }
    out.append(record, from);
  }
  if (!first) out += '\n';
  out += "}\n";
  return out;
}

Status WriteSessionsIndex(const std::string& path, std::vector<const Session*> records) {
  auto text = EncodeSessionsIndex(std::move(records));
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(path, *text, 0600);
}

std::vector<SessionCandidate> SelectCandidates(std::vector<SessionCandidate> candidates,
                                               const std::optional<std::map<std::string, Session>>& index) {
  std::map<std::string, std::vector<SessionCandidate>> groups;
  for (SessionCandidate& c : candidates) {
    std::string id = c.session.ID;
    groups[id].push_back(std::move(c));
  }
  std::vector<SessionCandidate> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const SessionCandidate& a, const SessionCandidate& b) { return a.path < b.path; });
    size_t chosen = 0;
    if (index) {
      auto member = index->find(id);
      if (member != index->end() && !member->second.Workdir.empty()) {
        std::string want = path::Clean(member->second.Workdir);
        for (size_t i = 0; i < group.size(); ++i) {
          if (path::Clean(group[i].session.Workdir) == want || group[i].path == want) {
            chosen = i;
            break;
          }
        }
      }
    }
    if (group.size() > 1) {
      log::Error("sessionstore duplicate session id", {{"sessionId", id}, {"chosen", group[chosen].path}});
    }
    out.push_back(std::move(group[chosen]));
  }
  return out;
}

}  // namespace tulm::sessionstore
