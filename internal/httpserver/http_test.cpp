/*
 * Checks the header and query rules through the public methods. The header steps run in sequence
 * on one object, so each expectation builds on the calls before it.
 */
#include "internal/httpserver/http.h"

#include <gtest/gtest.h>

#include "internal/httpserver/testing.h"

namespace tulm::http {
namespace {

TEST(HeaderTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  // The same rules before and after the header grows an index.
  for (size_t filler : {0, 100}) {
    // With 100 fillers the index exists before X-Thing arrives (it is built at 32 fields); with
    // none, lookups walk the list.
    SCOPED_TRACE(filler);
    Header h;
    for (size_t i = 0; i < filler; ++i) h.Add("F" + std::to_string(i), "v");
    h.Add("X-Thing", "a");
    h.Add("x-thing", "b");
    h.Add("Other", "c");
    EXPECT_EQ(h.Get("X-THING"), "a");
    EXPECT_EQ(h.Values("x-Thing"), (std::vector<std::string>{"a", "b"}));
    // This is the field added as "x-thing"; it took the spelling of the first.
    EXPECT_EQ(h.Fields()[filler + 1].first, "X-Thing");
    h.Set("x-thing", "z");
    EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"z"}));
    // Set dropped the second X-Thing, which leaves one of them and Other besides the fillers.
    EXPECT_EQ(h.Fields().size(), filler + 2);
    h.Del("X-THING");
    EXPECT_FALSE(h.Has("x-thing"));
    h.Add("x-THING", "new");
    EXPECT_EQ(h.Fields().back().first, "x-THING") << "a deleted name takes its new spelling";
    h.Set("Fresh", "1");
    EXPECT_EQ(h.Get("FRESH"), "1");
    EXPECT_EQ(h.Get("missing"), "");
    Header copy = h;
    copy.Add("other", "d");
    EXPECT_EQ(copy.Values("OTHER"), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(h.Values("OTHER"), (std::vector<std::string>{"c"}));
  }
}

TEST(RequestTest, QueryDecodesAndKeepsRepeatedNamesInOrder) {
  Request r = testing::NewRequest("GET", "/?b=2&a=x+y&b=1&bad=%zz&flag&=v");
  auto q = r.Query();
  auto [lo, hi] = q.equal_range("b");
  std::vector<std::string> bs;
  for (auto it = lo; it != hi; ++it) bs.push_back(it->second);
  // Equal names stay in insertion order, so 2 comes before 1.
  EXPECT_EQ(bs, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(q.find("a")->second, "x y");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.find("flag")->second, "");
  EXPECT_EQ(q.find("")->second, "v");
}

}  // namespace
}  // namespace tulm::http
