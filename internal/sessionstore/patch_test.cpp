/*
 * Pins down how loosely typed JSON becomes session fields, first on the converters alone and then
 * through a store. The converter tests are tables of input and expected value, where unusable
 * input gives a zero or empty value instead of an error. The store tests share a fixture that
 * creates and flushes one session, then moves the clock on, so that an update time shows whether a
 * call touched the session. They follow changes from UpdateSession and MergeSessionAddition into
 * memory and, after Flush, into meta.json.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sessionstore/convert.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Numbers are cut toward zero, and text is read up to the first character that does not fit, after
// leading blanks and a sign.
TEST(ConvertTest, Int64FromAny) {
  struct Case {
    Json in;
    int64_t out;
  };
  // The prefix picks the base: "0x10" is 16, "0o17" is 8 + 7 = 15, and a bare leading 0 means
  // octal, so "010" is 8 while "09" has no valid octal digit and gives 0. An underscore must stand
  // between digits or after the prefix: "1_000" is 1000, but "1__0" and "1_" give 0. A value
  // beyond int64 gives 0 and is not clamped to the limit.
  for (const Case& c : std::vector<Case>{
           {12.9, 12},        {-12.9, -12},     {1e300, 0},         {true, 1},         {false, 0},
           {nullptr, 0},      {42, 42},         {"42", 42},         {" \t-7x", -7},    {"+5", 5},
           {"0x10", 16},      {"0X1f", 31},     {"-0x10", -16},     {"010", 8},        {"0o17", 15},
           {"0b101", 5},      {"09", 0},        {"0", 0},           {"0x", 0},         {"1_000", 1000},
           {"1_000abc", 1000}, {"1__0", 0},     {"1_", 0},          {"_1", 0},         {"0x_10", 16},
           {"0_10", 8},       {"12.9", 12},     {"abc", 0},         {"", 0},           {"- 5", 0},
           {"9223372036854775807", INT64_MAX},  {"9223372036854775808", 0},
           {"-9223372036854775808", INT64_MIN}, {Json::array({1}), 0},
           {Json(18446744073709551615u), 0},
       }) {
    EXPECT_EQ(Int64FromAny(c.in), c.out) << c.in.dump();
  }
}

TEST(ConvertTest, StringBoolTimeAndTools) {
  struct Text {
    Json in;
    std::string out;
  };
  // Floats keep their shortest digits and switch to an exponent from 1e6 up and below 0.0001:
  // 123456.0 stays plain, 1234567.0 becomes 1.234567e+06. Arrays and objects become compact JSON
  // with "<" escaped.
  for (const Text& c : std::vector<Text>{{nullptr, ""},
                                         {"x", "x"},
                                         {5, "5"},
                                         {-5, "-5"},
                                         {1e6, "1e+06"},
                                         {123456.0, "123456"},
                                         {1234567.0, "1.234567e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {1.5, "1.5"},
                                         {1e21, "1e+21"},
                                         {1e-300, "1e-300"},
                                         {true, "true"},
                                         {Json::array({1, "a"}), R"([1,"a"])"},
                                         {Json{{"k", "<"}}, R"({"k":"\u003c"})"}}) {
    EXPECT_EQ(StringFromAny(c.in), c.out) << c.in.dump();
  }

  struct Flag {
    Json in;
    bool out;
  };
  // Text counts as true only for a few words, compared without case or outer blanks, so "2" is
  // false; a number is true whenever it is not 0, so 0.1 and -3 are true.
  for (const Flag& c : std::vector<Flag>{{" Yes ", true}, {"ON", true}, {"1", true}, {"true", true},
                                         {"no", false},   {"", false},  {"2", false}, {0, false},
                                         {0.1, true},     {-3, true},   {true, true}, {nullptr, false}}) {
    EXPECT_EQ(BoolFromAny(c.in), c.out) << c.in.dump();
  }

  EXPECT_EQ(TimeFromAny("2023-11-14T22:13:20.5Z"), 1700000000500);
  // The offset is taken off: 00:13:20 at +02:00 is 22:13:20 UTC of the day before, the same second
  // as in the case above.
  EXPECT_EQ(TimeFromAny("2023-11-15T00:13:20+02:00"), 1700000000000);
  EXPECT_EQ(TimeFromAny("1700000000000"), 1700000000000) << "numeric text as Unix ms";
  EXPECT_EQ(TimeFromAny(12.7), 12);
  // 0 is the answer for "no time", which lets the caller keep the value it has.
  for (const Json& none : {Json(0), Json(-5), Json("yesterday"), Json(nullptr)}) {
    EXPECT_EQ(TimeFromAny(none), 0) << none.dump();
  }

  // Member names match without case, extra members are dropped, and a null element still yields an
  // empty Tool, so positions are kept.
  EXPECT_EQ(ToolsFromAny(Json::parse(R"([{"type":"a","name":"b","x":1},null,{"NAME":"c"}])")),
            (std::vector<Tool>{{"a", "b"}, {}, {"", "c"}}));
  // One element of the wrong type empties the whole list, not just that element.
  for (const char* bad : {"null", "{}", "[1]", R"([{"name":2}])", R"("x")"}) {
    EXPECT_TRUE(ToolsFromAny(Json::parse(bad)).empty()) << bad;
  }
}

class PatchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
    CreateSession req;
    req.ID = "s";
    req.Title = "old";
    req.Tools = {{"t", "n"}};
    req.ScheduledTaskID = "task-1";
    req.Addition = {{"k2", 2}, {"k3", 3}};
    ASSERT_TRUE(store_->CreateSession(req));
    // Flushed before the clock moves, so the file holds kStart as update time and a later write
    // can be told from this one.
    ASSERT_TRUE(store_->Flush());
    now_ += 1000;
  }
  // On failure the test is marked failed and goes on with a blank Session, as a fatal assertion
  // cannot be used in a function that returns a value.
  Session Apply(std::string_view patch_json) {
    auto patch = Json::parse(patch_json);
    auto s = store_->UpdateSession("s", PatchFromJson(patch));
    EXPECT_TRUE(s);
    return s ? *s : Session{};
  }
  std::unique_ptr<Store> store_;
};

TEST_F(PatchTest, KeysConvertLeniently) {
  // One patch mixes three kinds of keys: those converted from an odd type, those cleared by null,
  // and those UpdateSession does not take, such as id, type, updateTime and addition.
  Session s = Apply(R"({"title":5,"bookmark":" Yes ","providerId":"0x10","workdir":null,"agent":"  ",
                       "permissionMode":"nope","createTime":"2023-11-14T22:13:20Z","tools":null,
                       "scheduledTaskId":null,"model":1e6,"source":true,"id":"other","type":"x",
                       "updateTime":1,"addition":{"a":1},"thinking":{}})");
  EXPECT_EQ(s.Title, "5");
  EXPECT_TRUE(s.Bookmark);
  EXPECT_EQ(s.ProviderID, 16);
  EXPECT_EQ(s.Workdir, ".");
  EXPECT_EQ(s.Agent, "codex");
  EXPECT_EQ(s.PermissionMode, "full-access");
  EXPECT_EQ(s.CreateTime, 1700000000000);
  EXPECT_TRUE(s.Tools.empty());
  EXPECT_TRUE(s.ScheduledTaskID.is_null());
  EXPECT_EQ(s.Model, "1e+06");
  EXPECT_EQ(s.Source, "true");
  EXPECT_EQ(s.ID, "s") << "unknown or fixed keys are ignored";
  EXPECT_EQ(s.Type, "task");
  // The patch's own updateTime of 1 is ignored; the store's clock decides.
  EXPECT_EQ(s.UpdateTime, kStart + 1000);
  // Addition changes through MergeSessionAddition, not through a patch.
  EXPECT_EQ(s.Addition, Json({{"k2", 2}, {"k3", 3}}));
  EXPECT_FALSE(s.Thinking);

  // Builds on the first patch: the negative createTime must leave the value set there.
  s = Apply(R"({"title":null,"agent":" X ","createTime":-5,"bookmark":0,"permissionMode":" approve-for-me "})");
  EXPECT_EQ(s.Title, "");
  EXPECT_EQ(s.Agent, " X ") << "kept untrimmed";
  EXPECT_EQ(s.CreateTime, 1700000000000) << "kept";
  EXPECT_FALSE(s.Bookmark);
  EXPECT_EQ(s.PermissionMode, "approve-for-me");
}

TEST_F(PatchTest, EveryChangeMovesTheUpdateTimeAndIsFlushed) {
  // Even a patch with no known key moves the update time and marks the session for the flush.
  Session s = Apply(R"({"unknown":1})");
  EXPECT_EQ(s.UpdateTime, kStart + 1000);
  ASSERT_TRUE(store_->Flush());
  auto on_disk = ReadSession((root_ / "1" / ".tulm" / "meta.json").string());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->UpdateTime, kStart + 1000);

  auto orchestration = Orchestration::FromJson(json::OrderedJson::parse(R"({"status":"waiting_user","id":"o"})"));
  ASSERT_TRUE(orchestration);
  // Built by hand because the record must arrive as an Orchestration value, not as JSON.
  Patch patch{{"orchestration", *orchestration}};
  auto with = store_->UpdateSession("s", patch);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->Orchestration);
  EXPECT_EQ(with->Orchestration->Status(), "waiting_user");
  auto ignored = store_->UpdateSession("s", PatchFromJson(Json::parse(R"({"orchestration":{"status":"x"}})")));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->Orchestration->Status(), "waiting_user") << "only a record replaces it";

  auto unknown = store_->UpdateSession("nobody", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotExist()));
}

TEST_F(PatchTest, MergeOfAddition) {
  // Null removes k2, k1 is added, and k3, which the set does not name, stays.
  auto s = store_->MergeSessionAddition("s", {{"k1", 1}, {"k2", nullptr}}, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Addition, Json({{"k1", 1}, {"k3", 3}}));
  EXPECT_EQ(s->UpdateTime, kStart) << "untouched";
  ASSERT_TRUE(store_->Flush());

  // An empty set changes nothing but still marks the record: the flush
  // writes it again.
  fs::path meta = root_ / "1" / ".tulm" / "meta.json";
  // With the file gone, its return after the flush proves that the session was marked.
  fs::remove(meta);
  s = store_->MergeSessionAddition("s", Json::object(), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UpdateTime, kStart + 1000);
  ASSERT_TRUE(store_->Flush());
  EXPECT_TRUE(fs::exists(meta));

  EXPECT_TRUE(Is(store_->MergeSessionAddition("nobody", {{"a", 1}}, true).error(), ErrNotExist()));
}

}  // namespace
}  // namespace tulm::sessionstore
