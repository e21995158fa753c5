/*
 * Checks both paths of the permission request builder by comparing its encoded JSON with the
 * expected JSON. A table of cases drives the mapped path, covering the method-to-kind choice and
 * the treatment of empty, null, missing and numeric fields. A second test covers kernel requests,
 * including the default title and the fall back to the mapped form.
 */
#include "handler/permission_request.h"

#include <gtest/gtest.h>

namespace tulm::handler {
namespace {


// JSON arrays compare element by element, so this fixes the order of the options as well as their
// content.
const Json kCodexOptions = Json::parse(R"([
  {"optionId":"accept","name":"Allow","kind":"allow_once"},
  {"optionId":"acceptForSession","name":"Allow for session","kind":"allow_always"},
  {"optionId":"decline","name":"Decline","kind":"reject_once"},
  {"optionId":"cancel","name":"Cancel","kind":"reject_always"}])");

// The expectation does not stop the test when encoding fails; a null value is returned instead, so
// the caller's comparison fails too and the value is never read from an error.
Json Encoded(const acp::RequestPermissionRequest& r) {
  auto j = acp::ToJson(r);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? *j : Json();
}

TEST(PermissionRequestTest, CodexMethodsMapOntoFourOptions) {
  struct Case {
    std::string name;
    std::string method;
    Json params;
    std::string title;
    Json tool_call;
    Json meta;
  };
  // Holds no reason key. The empty command case sends an empty reason and still expects this
  // value, which shows that empty text is left out, not sent as an empty string.
  const Json base_meta = {{"agent", "codex"}, {"requestId", "R"}};
  std::vector<Case> cases = {
      {"command", "item/commandExecution/requestApproval",
       {{"command", "ls -la"}, {"cwd", "/w"}, {"itemId", "i1"}, {"reason", "look"}}, "ls -la",
       {{"toolCallId", "i1"}, {"kind", "execute"}, {"title", "ls -la"}, {"rawInput", {{"command", "ls -la"}, {"cwd", "/w"}}}},
       {{"agent", "codex"}, {"requestId", "R"}, {"reason", "look"}}},
      {"empty command", "item/commandExecution/requestApproval", {{"command", ""}, {"itemId", "i2"}, {"reason", ""}},
       "需要授权", {{"toolCallId", "i2"}, {"kind", "execute"}}, base_meta},
      {"file change", "item/fileChange/requestApproval", {{"itemId", 12}}, "需要授权",
       {{"toolCallId", "12"}, {"kind", "edit"}}, base_meta},
      {"permissions", "item/permissions/requestApproval", {{"permissions", {{"network", true}}}}, "需要授权",
       {{"toolCallId", ""}, {"kind", "other"}, {"rawInput", {{"network", true}}}}, base_meta},
      {"null permissions", "item/permissions/requestApproval", {{"permissions", nullptr}}, "需要授权",
       {{"toolCallId", ""}, {"kind", "other"}}, base_meta},
      {"no permissions", "item/permissions/requestApproval", Json::object(), "需要授权",
       {{"toolCallId", ""}, {"kind", "other"}}, base_meta},
      {"other method, params not an object", "item/tool/requestUserInput", Json::array({1}), "需要授权",
       {{"toolCallId", ""}, {"kind", "other"}}, base_meta},
  };
  for (const Case& c : cases) {
    Json got = Encoded(RequestPermissionRequest("s", "7", c.method, c.params, "R"));
    // The whole object is compared, so an unexpected extra key fails the case, for example a null
    // rawInput when permissions is null.
    Json want = {{"sessionId", "s"},
                 {"title", c.title},
                 {"options", kCodexOptions},
                 {"subject", {{"type", "tool_call"}, {"toolCall", c.tool_call}}},
                 {"_meta", c.meta}};
    EXPECT_EQ(got, want) << c.name << "\n got " << got.dump();
  }
}

TEST(PermissionRequestTest, KernelRequestsAreKeptAsPassed) {
  Json options = Json::parse(R"([{"optionId":"allow","name":"Allow","kind":"allow_once"}])");
  Json params = {{"sessionId", "s"},
                 {"title", "Write file"},
                 {"description", "a.txt"},
                 {"options", options},
                 {"toolCall", {{"toolCallId", "t"}}},
                 {"_meta", {{"agent", "tulm"}, {"x", 1}}}};
  Json got = Encoded(RequestPermissionRequest("s", "\"k1\"", "session/request_permission", params, "R"));
  Json want = params;
  // A top-level toolCall is not carried through the ACP type, so it is missing after the round
  // trip, while the extra x inside _meta survives.
  want.erase("toolCall");
  EXPECT_EQ(got, want) << got.dump();

  params.erase("title");
  got = Encoded(RequestPermissionRequest("s", "1", "session/request_permission", params, "R"));
  EXPECT_EQ(got["title"], "需要授权");

  // Params that do not read as a permission request get the mapped form.
  got = Encoded(RequestPermissionRequest("s", "1", "session/request_permission", Json{{"options", "x"}}, "R"));
  // Here options is a string where a list is needed, so the parse fails. The kernel's method
  // matches none of the mapped ones, which is why the kind comes out as other.
  EXPECT_EQ(got["options"], kCodexOptions);
  EXPECT_EQ(got["subject"]["toolCall"]["kind"], "other");
}

}  // namespace
}  // namespace tulm::handler
