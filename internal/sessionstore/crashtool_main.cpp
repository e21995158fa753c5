// Test-only program that works on one store until the test kills it.
//
//   sessionstore_crashtool <config-dir> <work-root> <outside-dir> <seed> <round>
// Several clients create sessions, change them, flush and append events.
// Prints one line once each step is durable:
//   created <id>            the session's files exist
//   flushed <id> <title>    meta.json holds that title
//   event <id> <event-id>   the event's line is on disk
//
//   sessionstore_crashtool delete <config-dir> <work-root>
// Takes up every deletion record left behind, then deletes every listed
// session (its workdir too when its title is "workdir") on four threads,
// journaled as the deletion route does it, minus executors and
// orchestrations. Prints "step <id> <what>" after each durable step and
// "deleted <id>" once the record is gone.
//
// Both print "ready" once the store is open and "done" at the end.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/path.h"
#include "internal/sessionstore/store.h"

namespace {

using namespace tulm;
using namespace tulm::sessionstore;

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Client(Store& store, const std::string& outside, unsigned seed, const std::string& round, int client) {
  std::mt19937 rng(seed);
  std::vector<std::string> mine;
  int counter = 0;
  for (int op = 0; op < 400; ++op) {
    int pick = static_cast<int>(rng() % 10);
    if (mine.empty() || pick < 2) {
      CreateSession req;
      if (rng() % 4 == 0) {
        std::string dir = path::Join({outside, round + "-" + std::to_string(client) + "-" + std::to_string(op)});
        if (!fileio::MkdirAll(dir, 0700)) continue;
        req.Workdir = dir;
      }
      auto s = store.CreateSession(req);
      if (!s) continue;
      mine.push_back(s->ID);
      Say((req.Workdir.empty() ? "created " : "created-outside ") + s->ID);
    } else if (pick < 6) {
      const std::string& id = mine[rng() % mine.size()];
      std::string title = round + ":" + std::to_string(client) + ":" + std::to_string(++counter);
      if (!store.UpdateSession(id, {{"title", json::Json(title)}})) continue;
      if (rng() % 2 == 0) (void)store.MergeSessionAddition(id, {{"n", counter}}, false);
      if (store.Flush()) Say("flushed " + id + " " + title);
    } else {
      std::string id = mine[rng() % mine.size()];
      acp::SessionEvent e;
      e.method = rng() % 2 ? "session/update" : "_tulm/system/text";
      e.params = json::Json{{"update", {{"sessionUpdate", "agent_message"}, {"text", std::string(rng() % 3000, 'x')}}}};
      if (store.UpsertEvent(id, &e)) Say("event " + id + " " + e.id);
    }
  }
}

// One deletion attempt under the attempt lease, the execution lease (while
// the session lives) and the deletion lease, resuming from the record.
Status DeleteOne(Store& store, const std::string& id, bool delete_workdir) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto attempt = store.AcquireDeleteAttempt(ctx, id);
  if (!attempt) return std::unexpected(attempt.error());
  LeasePtr execution;
  if (store.GetSession(id)) {
    auto lease = store.AcquireExecution(ctx, id);
    if (lease) {
      execution = std::move(*lease);
    } else if (store.GetSession(id)) {
      return std::unexpected(lease.error());
    }
  }
  auto deletion = store.AcquireDeletion(ctx, id);
  if (!deletion) return std::unexpected(deletion.error());

  const bool live = store.GetSession(id).has_value();
  auto found = store.GetDeletionRecord(id);
  if (!found) return std::unexpected(found.error());
  if (!live && !*found) return std::unexpected(ErrNotExist());
  DeletionRecord record = found->value_or(DeletionRecord{.SessionID = id, .DeleteWorkdir = delete_workdir,
                                                         .Phase = std::string(kDeletionPrepared)});
  if (live && (record.Phase == kDeletionParentGone || record.Phase == kDeletionCompleted)) {
    return std::unexpected(Error::Wrap("phase conflicts with live session", ErrDeletionConflict()));
  }
  if (live && record.DeleteWorkdir && record.Workdir.empty()) record.Workdir = store.GetSession(id)->Workdir;
  if (!live && !record.Workdir.empty()) {
    if (auto s = store.ArchiveLeftWorkdir(id, record.Workdir); !s) return s;
    record.Workdir.clear();
  }
  if (!live && record.Phase != kDeletionCompleted) record.Phase = kDeletionParentGone;
  auto save = [&](std::string_view phase) -> Status {
    record.Phase = std::string(phase);
    if (auto s = store.SaveDeletionRecord(&record); !s) return s;
    Say("step " + id + " " + record.Phase);
    return {};
  };
  if (auto s = save(record.Phase); !s) return s;
  if (live) {
    if (auto s = save(kDeletionQuiesced); !s) return s;
    if (auto s = store.DeleteSession(id, record.DeleteWorkdir); !s) return s;
    Say("step " + id + " moved");
    record.Workdir.clear();
    if (auto s = save(kDeletionParentGone); !s) return s;
  }
  if (record.Phase != kDeletionCompleted) {
    if (auto s = store.Flush(); !s) return s;
    if (auto s = save(kDeletionCompleted); !s) return s;
  }
  if (auto s = store.RemoveDeletionRecord(id); !s) return s;
  Say("deleted " + id);
  return {};
}

int Delete(Store& store) {
  std::vector<std::pair<std::string, bool>> work;
  auto scan = store.ScanDeletionRecords();
  if (!scan) {
    std::fprintf(stderr, "%s\n", scan.error().Message().c_str());
    return 1;
  }
  for (const DeletionRecord& r : scan->records) work.emplace_back(r.SessionID, r.DeleteWorkdir);
  for (const Session& s : store.ListSessions(0, 0)) work.emplace_back(s.ID, s.Title == "workdir");
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < work.size(); i = next++) {
        auto s = DeleteOne(store, work[i].first, work[i].second);
        // A record taken up first may name a session listed too.
        if (!s && !Is(s.error(), ErrNotExist())) {
          std::fprintf(stderr, "delete %s: %s\n", work[i].first.c_str(), s.error().Message().c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "delete") {
    auto store = Store::New(argv[2], argv[3]);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Message().c_str());
      return 1;
    }
    Say("ready");
    int rc = Delete(**store);
    if (auto s = (*store)->Close(); !s) rc = 1;
    Say("done");
    return rc;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: sessionstore_crashtool <config> <work> <outside> <seed> <round>\n"
                         "       sessionstore_crashtool delete <config> <work>\n");
    return 2;
  }
  auto store = Store::New(argv[1], argv[2]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  Say("ready");
  unsigned seed = static_cast<unsigned>(std::stoul(argv[4]));
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] { Client(**store, argv[3], seed * 31 + static_cast<unsigned>(c), argv[5], c); });
  }
  for (std::thread& t : clients) t.join();
  (void)(*store)->Close();
  Say("done");
  return 0;
}
