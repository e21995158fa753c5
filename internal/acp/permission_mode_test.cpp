/*
 * Runs one table of inputs through both the strict check and the normalising call, covering blank
 * text, surrounding whitespace, wrong case and unknown words.
 */
#include "internal/acp/permission_mode.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tulm::acp {
namespace {

TEST(PermissionModeTest, CheckedAndNormalised) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused, and normalised to "full-access"
  };
  for (const Case& c : std::vector<Case>{{"", "full-access"},
                                         {"   ", "full-access"},
                                         {"full-access", "full-access"},
                                         {" approve-for-me\t", "approve-for-me"},
                                         {" ask-for-approval\n", "ask-for-approval"},
                                         {"Ask-For-Approval", ""},
                                         {"Full-Access", ""},
                                         {"bad", ""}}) {
    auto v = ValidatePermissionMode(c.in);
    if (c.out.empty()) {
      // ASSERT rather than EXPECT, because error() on the next line may only be read when the
      // result holds an error.
      ASSERT_FALSE(v) << c.in;
      EXPECT_EQ(v.error().Message(), "invalid permissionMode " + Quote(TrimSpace(c.in)));
      EXPECT_EQ(NormalizePermissionMode(c.in), "full-access") << c.in;
    } else {
      // "?" matches none of the expected outputs, so a mode that is wrongly refused fails here.
      EXPECT_EQ(v.value_or("?"), c.out) << c.in;
      EXPECT_EQ(NormalizePermissionMode(c.in), c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace tulm::acp
