// Test-only program: several clients create sessions, change them, flush and
// append events on one store until the test kills the process. Usage:
//   sessionstore_crashtool <config-dir> <work-root> <outside-dir> <seed> <round>
// Prints one line once each step is durable:
//   created <id>            the session's files exist
//   flushed <id> <title>    meta.json holds that title
//   event <id> <event-id>   the event's line is on disk
// and "ready" once the store is open.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: sessionstore_crashtool <config> <work> <outside> <seed> <round>\n");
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
