// Measures the session store where its speed matters:
//  - appending a non-chunk event (UpsertEvent: stamping, ordinals, the
//    append with its flush to disk) against a raw write+fsync loop of the
//    same bytes on an open O_APPEND file in the same directory, interleaved
//    in batches so that both see the same disk;
//  - start-up (New: the scan of the work root and the index) with 1,000
//    sessions, each with a realistic meta.json and a 20-line log, warm cache;
//  - listing all 1,000 sessions and one flush (a record and the index);
//  - 1,000 turn ends at once: each of 1,000 threads changes its session's
//    record (as the end of a turn does) and flushes, all released at the
//    same moment; the time until the last flush returned, and whether the
//    index then holds every session once.
// Run it on a real disk, not tmpfs.
//
//   sessionstore_bench [--dir DIR] [--events N] [--starts N] [--turn-ends-only]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "internal/sessionstore/eventfile.h"
#include "bench/session_fixture.h"
#include "internal/sessionstore/store.h"

namespace tulm {
namespace {

using benchfix::MessageEvent;
using benchfix::Percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using sessionstore::Session;
using sessionstore::Store;

// CPU time of the whole process: what a start-up costs whatever else the
// machine is doing.
double CpuMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int BenchAppend(const fs::path& dir, int events) {
  auto store = Store::New((dir / "config").string(), (dir / "work").string());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  auto s = (*store)->CreateSession({.ID = "bench"});
  if (!s) return 1;
  std::string data = path::Join({s->Workdir, ".tulm"});
  std::string raw_path = path::Join({data, "raw.jsonl"});
  int fd = ::open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  acp::SessionEvent sample = MessageEvent();
  sample.id = "019b0000-0000-7000-8000-000000000000";
  sample.time = 1700000000000;
  sample.ordinal = 1000;
  sample.seq = 1000;
  sample.track = "model";
  std::string line = *acp::Marshal(sample) + "\n";

  // Small batches, alternating which goes first, so that both see the same
  // disk; the median of the rounds' ratios shrugs off a disk that stalls now
  // and then.
  constexpr int kBatch = 10;
  double store_ms = 0;
  double raw_ms = 0;
  std::vector<double> ratios;
  int done = 0;
  for (int round = 0; done < events; ++round) {
    double round_ms[2] = {0, 0};
    for (int half = 0; half < 2; ++half) {
      bool store_turn = (round + half) % 2 == 0;
      // The caller builds its events before it stores them.
      std::vector<acp::SessionEvent> batch(store_turn ? kBatch : 0, MessageEvent());
      auto start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (store_turn) {
          if (!(*store)->UpsertEvent("bench", &batch[static_cast<size_t>(i)])) return 1;
        } else {
          if (fileio::WriteAll(fd, line) != 0 || ::fsync(fd) != 0) return 1;
        }
      }
      round_ms[store_turn ? 0 : 1] = Millis(Clock::now() - start).count();
    }
    store_ms += round_ms[0];
    raw_ms += round_ms[1];
    ratios.push_back(round_ms[1] / round_ms[0]);
    done += kBatch;
  }
  ::close(fd);
  double store_rate = done / store_ms * 1000;
  double raw_rate = done / raw_ms * 1000;
  std::printf("append: %d events of %zu bytes\n", done, line.size());
  std::printf("  UpsertEvent     %8.0f events/s  %7.3f ms/event\n", store_rate, store_ms / done);
  std::printf("  write+fsync     %8.0f events/s  %7.3f ms/event\n", raw_rate, raw_ms / done);
  std::printf("  ratio           %8.2f overall, %.2f median of %zu rounds (target >= 0.80)\n", store_rate / raw_rate,
              Percentile(ratios, 0.5), ratios.size());
  return (*store)->Close() ? 0 : 1;
}

int BenchStart(const fs::path& dir, int sessions, int starts) {
  fs::path config = dir / "config";
  fs::path work = dir / "work";
  if (!benchfix::WriteSessions(work, sessions)) return 1;
  std::vector<double> times;
  std::vector<double> cpu;
  std::unique_ptr<Store> last;
  for (int i = 0; i < starts; ++i) {
    last.reset();
    double cpu_start = CpuMillis();
    auto start = Clock::now();
    auto store = Store::New(config.string(), work.string());
    double ms = Millis(Clock::now() - start).count();
    if (i > 0) cpu.push_back(CpuMillis() - cpu_start);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Message().c_str());
      return 1;
    }
    times.push_back(ms);
    last = std::move(*store);
  }
  std::printf("start-up (New: scan + index) with %d sessions, 20-line logs:\n", sessions);
  std::printf("  first %.2f ms (writes the index); then p50 %.2f ms, p90 %.2f ms over %d starts\n", times[0],
              Percentile({times.begin() + 1, times.end()}, 0.5), Percentile({times.begin() + 1, times.end()}, 0.9),
              starts - 1);
  std::printf("  CPU time of a start (all threads): p50 %.2f ms\n", Percentile(cpu, 0.5));

  std::vector<double> lists;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    auto all = last->ListSessions(0, 0);
    lists.push_back(Millis(Clock::now() - start).count());
    if (all.size() != static_cast<size_t>(sessions)) return 1;
  }
  std::printf("ListSessions(0, 0): p50 %.3f ms, p90 %.3f ms\n", Percentile(lists, 0.5), Percentile(lists, 0.9));

  std::vector<double> flushes;
  auto first = last->ListSessions(1, 0)[0].ID;
  for (int i = 0; i < 30; ++i) {
    if (!last->UpdateSession(first, {{"title", json::Json("t" + std::to_string(i))}})) return 1;
    auto start = Clock::now();
    if (!last->Flush()) return 1;
    flushes.push_back(Millis(Clock::now() - start).count());
  }
  std::printf("Flush of one changed record (meta.json + index of %d): p50 %.2f ms, p90 %.2f ms\n", sessions,
              Percentile(flushes, 0.5), Percentile(flushes, 0.9));
  return last->Close() ? 0 : 1;
}

int BenchTurnEnds(const fs::path& dir, int sessions) {
  auto store = Store::New((dir / "config").string(), (dir / "work").string());
  if (!store) return 1;
  std::vector<std::string> ids;
  for (int n = 0; n < sessions; ++n) {
    auto s = (*store)->CreateSession({.ID = "s" + std::to_string(n), .Title = std::string(300, 't')});
    if (!s) return 1;
    ids.push_back(s->ID);
  }
  if (!(*store)->Flush()) return 1;

  std::mutex mu;
  std::condition_variable go;
  bool released = false;
  std::atomic<int> failed{0};
  std::vector<double> waits(ids.size());
  std::vector<std::thread> turns;
  for (size_t i = 0; i < ids.size(); ++i) {
    turns.emplace_back([&, i] {
      {
        std::unique_lock lock(mu);
        go.wait(lock, [&] { return released; });
      }
      auto start = Clock::now();
      if (!(*store)->MergeSessionAddition(ids[i], json::Json{{"state", "idle"}}, true)) ++failed;
      if (!(*store)->Flush()) ++failed;
      waits[i] = Millis(Clock::now() - start).count();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread waits at the gate
  auto start = Clock::now();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  go.notify_all();
  for (std::thread& t : turns) t.join();
  double total = Millis(Clock::now() - start).count();

  auto text = fileio::ReadFile((dir / "work" / "sessions.json").string());
  bool each_once = text.has_value();
  for (const std::string& id : ids) {
    std::string member = "\n  \"" + id + "\": {";
    size_t at = text ? text->find(member) : std::string::npos;
    if (at == std::string::npos || text->find(member, at + 1) != std::string::npos) each_once = false;
  }
  std::printf("%d turn ends at once (record change + Flush on %d threads): all done in %.0f ms; "
              "a flush waited p50 %.0f ms, max %.0f ms; index %s\n",
              sessions, sessions, total, Percentile(waits, 0.5), Percentile(waits, 1.0),
              each_once ? "holds every session once" : "DOES NOT hold every session once");
  return failed == 0 && each_once && (*store)->Close() ? 0 : 1;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path();
  int events = 4000;
  int starts = 21;
  bool turn_ends_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--turn-ends-only") turn_ends_only = true;
    if (i + 1 >= argc) continue;
    if (flag == "--dir") base = argv[++i];
    if (flag == "--events") events = std::atoi(argv[++i]);
    if (flag == "--starts") starts = std::max(2, std::atoi(argv[++i]));
  }
  tulm::log::Default().SetLevel(tulm::log::kWarn);
  std::string tmpl = (base / "sessionstore_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  std::printf("directory %s\n", dir.c_str());
  int rc = turn_ends_only ? 0 : tulm::BenchAppend(dir / "append", events);
  if (rc == 0 && !turn_ends_only) rc = tulm::BenchStart(dir / "start", 1000, starts);
  if (rc == 0) rc = tulm::BenchTurnEnds(dir / "turns", 1000);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
