// Kernel permission questions: what the user is shown and how each decision
// answers the options that the kernel offered.
#include "internal/executor/permission_answer.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testutil/json.h"
#include "internal/executor/executor.h"

namespace tulm::executor {
namespace {

using testutil::J;

// Each case runs ReadPermissionChoices and PermissionAnswer together, so the expected id shows
// both how the options were read and which one the decision picked.
TEST(PermissionAnswerTest, DecisionsMapOntoTheKernelsOptions) {
  const char* kernel_options =
      R"([{"optionId":"allow_once","kind":"allow_once"},{"optionId":"allow_always","kind":"allow_always"},
          {"optionId":"reject_once","kind":"reject_once"},{"optionId":"reject_always","kind":"reject_always"}])";
  // Neither kind is a known one, so the first option's id fills allow_once; allow_always stays
  // empty, and both accepts therefore answer "first".
  const char* other_kinds = R"([{"optionId":"first","kind":"maybe"},{"optionId":"second","kind":"nope"}])";
  // An empty id and a number both count as no id. The fallback to the first option meets the same
  // empty id, so both accepts end at the literal "allow_once".
  const char* empty_ids =
      R"([{"optionId":"","kind":"allow_once"},{"optionId":5,"kind":"allow_always"}])";
  // Two options of one kind: the second match overwrites the first, so "a2" is the answer.
  const char* later_wins =
      R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_once"}])";
  struct Case {
    const char* options;
    Result<std::string> decision;
    const char* option;  // "" for the cancelled outcome
  };
  const Case cases[] = {
      {kernel_options, std::string(kDecisionAccept), "allow_once"},
      {kernel_options, std::string(kDecisionAcceptForSession), "allow_always"},
      {kernel_options, std::string(kDecisionDecline), ""},
      {kernel_options, std::string(kDecisionCancel), ""},
      {kernel_options, std::string("whatever"), ""},
      {kernel_options, std::unexpected(Error("approval timed out")), ""},
      {other_kinds, std::string(kDecisionAccept), "first"},
      {other_kinds, std::string(kDecisionAcceptForSession), "first"},
      {empty_ids, std::string(kDecisionAccept), "allow_once"},
      {empty_ids, std::string(kDecisionAcceptForSession), "allow_once"},
      {later_wins, std::string(kDecisionAccept), "a2"},
      {"[]", std::string(kDecisionAccept), "allow_once"},
      {"null", std::string(kDecisionAcceptForSession), "allow_once"},
  };
  for (const Case& c : cases) {
    // The decision may be read only when it holds a value, hence the plain "error" for the failed
    // one; the trace tells which row a failure belongs to.
    SCOPED_TRACE(std::string(c.options) + " / " + (c.decision ? *c.decision : "error"));
    Json params = {{"options", J(c.options)}};
    Json answer = PermissionAnswer(ReadPermissionChoices(params), c.decision);
    if (!*c.option) {
      EXPECT_EQ(answer, J(R"({"outcome":{"outcome":"cancelled"}})"));
    } else {
      EXPECT_EQ(answer, (Json{{"outcome", {{"outcome", "selected"}, {"optionId", c.option}}}}));
    }
  }
}

// The kernel's single option "x" is replaced by the four, not joined to them, while members that
// ApprovalParams has no rule for pass through unchanged.
TEST(PermissionAnswerTest, TheUserSeesTheToolCallAndFourOptions) {
  Json params = J(R"({"sessionId":"s","extra":{"k":1},"options":[{"optionId":"x","kind":"allow_once"}],
      "toolCall":{"toolCallId":"p1","title":"Request permission for bash","rawInput":{"command":"rm -rf build"}}})");
  Json shown = ApprovalParams(params);
  EXPECT_EQ(shown["options"], J(R"([
      {"optionId":"accept","name":"Accept","kind":"allow_once"},
      {"optionId":"acceptForSession","name":"Accept for Session","kind":"allow_always"},
      {"optionId":"decline","name":"Decline","kind":"reject_once"},
      {"optionId":"cancel","name":"Cancel","kind":"reject_always"}])"));
  EXPECT_EQ(shown["title"], "Request permission for bash");
  // The subject holds the whole tool call, rawInput included, so the command itself is part of
  // what is shown.
  EXPECT_EQ(shown["subject"], (Json{{"type", "tool_call"}, {"toolCall", params["toolCall"]}}));
  EXPECT_EQ(shown["extra"], params["extra"]);
  // The call is copied into the subject, not moved there.
  EXPECT_EQ(shown["toolCall"], params["toolCall"]);
  EXPECT_EQ(shown["sessionId"], "s");

  // The kernel's own subject and title stand; an untitled call adds none.
  Json own = ApprovalParams(J(R"({"title":"T","subject":{"type":"other"},"toolCall":{"title":"x"}})"));
  EXPECT_EQ(own["title"], "T");
  EXPECT_EQ(own["subject"], J(R"({"type":"other"})"));
  Json untitled = ApprovalParams(J(R"({"toolCall":{"title":""}})"));
  EXPECT_FALSE(untitled.contains("title"));
  // A toolCall that is not an object makes ApprovalParams return early, with nothing but the
  // options replaced.
  EXPECT_FALSE(ApprovalParams(J(R"({"toolCall":"text"})")).contains("subject"));
}

}  // namespace
}  // namespace tulm::executor
