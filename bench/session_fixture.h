// The session fixture of the benchmarks: records as long-lived sessions
// have them, each with a 20-line log, written straight into a work root.
#ifndef TULM_BENCH_SESSION_FIXTURE_H_
#define TULM_BENCH_SESSION_FIXTURE_H_

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "internal/acp/session_event.h"
#include "internal/sessionstore/session.h"

namespace tulm::benchfix {

using sessionstore::Session;

// Picks the sample at the rounded rank p * (n - 1), without interpolating. With 20 samples, p =
// 0.5 gives 9.5 + 0.5 = 10, the 11th smallest, and p = 0.9 gives 17.6, cut to index 17. The vector
// is a copy, so sorting leaves the caller's order alone. An empty one yields 0 before size() - 1
// could wrap around.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Leaves id, time and ordinal unset, since they differ per log line; WriteSessions fills them in.
inline acp::SessionEvent MessageEvent() {
  acp::SessionEvent e;
  e.method = "session/update";
  e.params = json::Json{
      {"sessionId", "bench"},
      {"update",
       {{"sessionUpdate", "agent_message"},
        {"content", json::Json::array({{{"type", "text"}, {"text", std::string(400, 'w')}}})},
        {"_meta", {{"agent", "tulm"}}}}}};
  return e;
}

// A record as a long-lived session has it.
inline Session RealisticRecord(int n, const std::string& workdir) {
  Session s;
  s.ID = "019b" + std::to_string(1000000 + n) + "-aaaa-7bbb-8ccc-0123456789ab";
  s.Agent = n % 3 == 0 ? "tulm" : "codex";
  s.Type = "task";
  s.Title = "Refactor the billing module and write tests for invoice rounding, session " + std::to_string(n);
  s.Instruction = std::string(600, 'i');
  s.SystemPrompt = std::string(300, 'p');
  s.Provider = "openai";
  s.ProviderID = 3;
  s.Model = "openai/gpt-5";
  s.Workdir = workdir;
  s.CreateTime = 1700000000000 + n * 1000;
  // % binds before +, so the offset is n * 997 modulo 100000: 997 for n = 1, but 697 for n = 101.
  // Update times therefore do not follow creation order.
  s.UpdateTime = 1700000500000 + n * 997 % 100000;
  s.Source = "local";
  s.TaskKind = "manual";
  s.PermissionMode = "full-access";
  s.Addition = {{"state", "idle"},
                {"codexThreadId", "thr_" + std::to_string(n)},
                {"codexTurnId", "turn_" + std::to_string(n)},
                {"codexStorageVersion", 2}};
  return s;
}

// Sessions 1..n in <work>/<n>, each with meta.json and a 20-line log.
inline bool WriteSessions(const std::filesystem::path& work, int sessions) {
  // One event is reused for each line of each log; the inner loop must overwrite every field that
  // identifies a line.
  acp::SessionEvent e = MessageEvent();
  for (int n = 1; n <= sessions; ++n) {
    std::filesystem::path w = work / std::to_string(n);
    Session s = RealisticRecord(n, w.string());
    if (!fileio::MkdirAll((w / ".tulm").string(), 0700)) return false;
    if (!fileio::WriteFile((w / ".tulm" / "meta.json").string(), sessionstore::EncodeSessionFile(s), 0600)) {
      return false;
    }
    std::string log;
    for (int l = 0; l < 20; ++l) {
      // The first 20 characters of the session's ID include its number, so ids differ between
      // sessions too: session 1 gets 019b1000001-aaaa-7bb0 up to 019b1000001-aaaa-7bb19.
      e.id = s.ID.substr(0, 20) + std::to_string(l);
      e.time = s.CreateTime + l;
      e.ordinal = l + 1;
      log += *acp::Marshal(e) + "\n";
    }
    if (!fileio::WriteFile((w / ".tulm" / "session.jsonl").string(), log, 0600)) return false;
  }
  return true;
}

}  // namespace tulm::benchfix

#endif  // TULM_BENCH_SESSION_FIXTURE_H_
