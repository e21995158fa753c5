/*
 * Drives the cache with hand-written listings and an in-memory set of records whose loader counts
 * its reads. A record's content and its listed version are changed separately, so the tests can
 * tell whether a view came from the cache or from a fresh read. Pointer equality, read counts and
 * the cache's size serve as the evidence.
 */
#include "handler/view_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"

namespace tulm::handler {
namespace {

// Records by id and how often each was read.
struct Records {
  std::map<std::string, sessionstore::Session> sessions;
  std::map<std::string, int> reads;

  // The loader holds a pointer to this object, which must outlive it. A read is counted even when
  // the id is not found.
  ViewCache::Loader Loader() {
    return [this](const std::string& id) -> std::optional<sessionstore::Session> {
      ++reads[id];
      auto it = sessions.find(id);
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::vector<sessionstore::Store::SessionVersion> Listing(
    std::initializer_list<std::pair<const char*, uint64_t>> entries) {
  std::vector<sessionstore::Store::SessionVersion> out;
  for (const auto& [id, version] : entries) out.push_back({id, version});
  return out;
}

TEST(ViewCacheTest, ReadsARecordOncePerVersion) {
  Records records;
  records.sessions["a"] = {.ID = "a", .Title = "first"};
  records.sessions["b"] = {.ID = "b", .Addition = json::Json{{"state", "idle"}}};
  records.sessions["c"] = {.ID = "c",
                           .Source = "orchestrator-actor",
                           .Addition = json::Json{{"orchestrator", {{"parentSessionId", "a"}}}}};
  ViewCache cache;

  auto views = cache.Views(Listing({{"a", 1}, {"b", 1}, {"c", 1}}), records.Loader());
  ASSERT_EQ(views.size(), 3u);
  // Record a has no state in its Addition and reads as _exit, while b's own state is passed
  // through.
  EXPECT_EQ(views[0]->stored_state, "_exit");
  EXPECT_EQ(views[1]->stored_state, "idle");
  EXPECT_FALSE(views[0]->actor);
  EXPECT_TRUE(views[2]->actor);
  EXPECT_EQ(views[0]->head.back(), '"') << "the record without its closing brace";
  EXPECT_NE(views[0]->head.find("\"title\":\"first\""), std::string::npos) << views[0]->head;

  // The title changes under an unchanged version, so the old view must come back without a read.
  records.sessions["a"].Title = "second";
  auto again = cache.Views(Listing({{"a", 1}, {"b", 1}}), records.Loader());
  EXPECT_EQ(again[0], views[0]) << "same version: the cached view";
  EXPECT_EQ(records.reads["a"], 1);

  auto changed = cache.Views(Listing({{"a", 2}, {"b", 1}}), records.Loader());
  EXPECT_NE(changed[0]->head.find("\"title\":\"second\""), std::string::npos);
  EXPECT_EQ(changed[1], views[1]);
  EXPECT_EQ(records.reads["a"], 2);
  EXPECT_EQ(records.reads["b"], 1);
}

TEST(ViewCacheTest, GoneAndUnlistedRecordsLeave) {
  Records records;
  records.sessions["a"] = {.ID = "a"};
  records.sessions["b"] = {.ID = "b"};
  ViewCache cache;
  (void)cache.Views(Listing({{"a", 1}, {"b", 1}}), records.Loader());
  EXPECT_EQ(cache.Size(), 2u);

  // Listed, then deleted before it was read: no view, nothing cached.
  auto views = cache.Views(Listing({{"a", 1}, {"b", 1}, {"c", 1}}), records.Loader());
  EXPECT_FALSE(views[2]);
  EXPECT_EQ(cache.Size(), 2u);

  (void)cache.Views(Listing({{"b", 1}}), records.Loader());
  // Here b hits and nothing misses, so the pruning depends on two cached entries being more than
  // the one listed.
  EXPECT_EQ(cache.Size(), 1u) << "a record no longer listed leaves the cache";
  EXPECT_EQ(records.reads["b"], 1);
  (void)cache.Views({}, records.Loader());
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace tulm::handler
