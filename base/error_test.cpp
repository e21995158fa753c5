/*
 * Checks that wrapping, joining and payloads keep an error's identity and text, and that the Is
 * helpers and formatting agree with them. The tests share one fixed kind, wrap it and look for it
 * from the outside.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tulm {
namespace {

const Error kErrNotFound("not found");

struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, WrapKeepsKindThroughTheChain) {
  Error inner = Wrapf(kErrNotFound, "read {}", "/a");
  Error outer = Wrapf(inner, "load");
  EXPECT_EQ(outer.Message(), "load: read /a: not found");
  EXPECT_TRUE(outer.Is(kErrNotFound));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(Error("not found").Is(kErrNotFound)) << "equal text is not the same kind";
  // Is looks only downwards: a cause does not contain the error that wraps it.
  EXPECT_FALSE(kErrNotFound.Is(outer));
}

TEST(ErrorTest, KindFirstThenDetail) {
  // Wrap takes the text as given, so the kind can come first, unlike Wrapf, which puts the cause's
  // text last.
  Error e = Error::Wrap(kErrNotFound.Message() + ": empty deletion record", kErrNotFound);
  EXPECT_EQ(e.Message(), "not found: empty deletion record");
  EXPECT_TRUE(Is(e, kErrNotFound));
}

TEST(ErrorTest, JoinJoinsLinesAndKeepsEveryKind) {
  Error other("disk full");
  auto joined = Join(std::vector<Error>{kErrNotFound, other});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Message(), "not found\ndisk full");
  EXPECT_TRUE(joined->Is(kErrNotFound));
  EXPECT_TRUE(joined->Is(other));
  EXPECT_FALSE(Join(std::vector<Error>{}).has_value());

  // One failure between two successes: only its text appears, with no empty lines for the
  // successes.
  std::vector<Status> statuses = {Status{}, std::unexpected(other), Status{}};
  Status s = JoinStatus(statuses);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_TRUE(JoinStatus(std::vector<Status>{Status{}}).has_value());
}

TEST(ErrorTest, PayloadFoundAnywhereInTheChain) {
  Error typed = Error::WithPayload("upstream failed", std::make_shared<StatusPayload>(502));
  Error wrapped = Wrapf(typed, "call");
  // The payload sits one level down, on typed, and not on the node Wrapf made.
  const StatusPayload* p = wrapped.As<StatusPayload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 502);
  EXPECT_EQ(kErrNotFound.As<StatusPayload>(), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  Result<int> bad = std::unexpected(Wrapf(kErrNotFound, "x"));
  EXPECT_TRUE(Is(bad, kErrNotFound));
  Result<int> good = 3;
  EXPECT_FALSE(Is(good, kErrNotFound));
  EXPECT_EQ(fmt::format("{}", Errorf("a {}", 1)), "a 1");
}

}  // namespace
}  // namespace tulm
