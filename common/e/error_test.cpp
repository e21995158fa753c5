/*
 * Checks the code format on known inputs and then how records wrap causes. Expected positions are
 * worked out from the running source location, so they hold when the tests move within the file.
 */
#include "common/e/error.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tulm::e {
namespace {

TEST(CodeTest, HashNameAndLine) {
  // The name part is the extended-hex base-32 form with its padding as "W".
  struct Case {
    std::string file;
    int line;
    std::string want;
  };
  // Eight bytes give 13 characters and three of padding, one byte gives two and six, and five
  // bytes fill all eight with none.
  const Case cases[] = {
      {"/src/cmd/serve.go", 12, "EDIN4TJ55PJMUWWW-12"},
      {"a", 1, "C4WWWWWW-1"},
      {"/x/abcde", 7, "C5H66P35-7"},
  };
  for (const Case& tc : cases) {
    std::string code = CodeFor(tc.file, tc.line);
    EXPECT_TRUE(RE2::FullMatch(code, R"([0-9A-F]{6}[0-9A-VW]+-[0-9]+)")) << code;
    EXPECT_TRUE(code.ends_with(tc.want)) << tc.file << ": " << code;
  }
  EXPECT_EQ(CodeFor("abc", 5).substr(0, 6), "A9993E");  // SHA-1("abc") = a9993e36...
  // The hash covers the full path, so files of the same name in different directories get
  // different codes.
  EXPECT_NE(CodeFor("/a/x.cpp", 5).substr(0, 6), CodeFor("/b/x.cpp", 5).substr(0, 6));
}

TEST(NewErrorTest, TextCodeAndWrapping) {
  const tulm::Error kCause("address in use");
  // The record's line is checked as this one plus one, so the NewError call must stay on the very
  // next line.
  auto here = std::source_location::current();
  tulm::Error err = NewError("listen", kCause);
  const auto* rec = err.As<e::Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->IsPublic);
  EXPECT_EQ(rec->File, here.file_name());
  EXPECT_EQ(rec->Line, static_cast<int>(here.line()) + 1);
  EXPECT_EQ(rec->Code, CodeFor(here.file_name(), rec->Line));
  EXPECT_EQ(err.Message(), "listen [" + rec->Code + "]");
  EXPECT_EQ(rec->MarshalText(), err.Message());
  EXPECT_TRUE(err.Is(kCause)) << "the cause stays reachable";

  // Wrapping a record again keeps the first position and unwraps one level.
  tulm::Error outer = NewError("init handler", err);
  const auto* outer_rec = outer.As<e::Error>();
  EXPECT_EQ(outer_rec->Code, rec->Code);
  EXPECT_EQ(outer_rec->Line, rec->Line);
  EXPECT_EQ(outer.Message(), "init handler [" + rec->Code + "]");
  // The outer record holds the original cause, not the inner record, so "listen" is gone from the
  // chain of causes.
  ASSERT_TRUE(outer_rec->Cause.has_value());
  EXPECT_TRUE(outer_rec->Cause->SameAs(kCause));

  tulm::Error bare = NewError("listen", std::nullopt);
  EXPECT_FALSE(bare.As<e::Error>()->Cause.has_value());
}

TEST(NewErrorTest, PublicRecordsShowTheCauseAndPosition) {
  // A public record with a cause shows the cause's message in place of its own, so "hidden" does
  // not appear; without a cause, its own message is used.
  tulm::Error with_cause = Build("hidden", true, tulm::Error("disk full"));
  const auto* rec = with_cause.As<e::Error>();
  EXPECT_EQ(with_cause.Message(), "disk full [" + rec->File + ":" + std::to_string(rec->Line) + "]");
  tulm::Error without = Build("shown", true, std::nullopt);
  EXPECT_TRUE(without.Message().starts_with("shown [")) << without.Message();
}

}  // namespace
}  // namespace tulm::e
