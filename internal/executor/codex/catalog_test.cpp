/*
 * Checks the catalog from template choice to the written file. Most tests feed a small hand-made
 * listing to the pure functions; the last one starts real child processes, a fake Codex and a
 * shell, to cover the listing run and its errors. Values that only a template can supply, such as
 * the reasoning level or a context size, show which bundled model an entry was copied from.
 */
#include "internal/executor/codex/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fileio.h"
#include "base/process.h"
#include "base/testutil/files.h"

namespace tulm::executor::codex {
namespace {

// The code-only model stands first, so code that simply took the front would be caught. The
// context sizes 1, 2 and 3 tell the templates apart, and the spaces in " m2 " exercise the
// trimming of slugs.
std::vector<Json> Bundled() {
  return {
      Json{{"slug", "code-only"}, {"tool_mode", "code_mode_only"}, {"use_responses_lite", true},
           {"context_window", 1}, {"input_modalities", {"text"}}},
      Json{{"slug", "plain"}, {"tool_mode", nullptr}, {"use_responses_lite", false}, {"context_window", 2},
           {"max_context_window", 2}, {"shell_type", "shell_command"}},
      Json{{"slug", " m2 "}, {"context_window", 3}, {"max_context_window", 3}, {"default_reasoning_level", "high"}},
  };
}

// Context 0 and an empty name stand for values the gateway does not know; the slug for "m1" is
// "p1/m1".
CodexCatalogModel Model(std::string id, std::vector<std::string> modalities, int64_t context = 0, std::string name = "") {
  return {id, "p1/" + id, name, context, std::move(modalities)};
}

TEST(CodexCatalog, TemplateChoice) {
  // The model of the same slug, whatever its tool mode.
  EXPECT_EQ(FindBundledCodexTemplate(Bundled(), "m2")["default_reasoning_level"], "high");
  EXPECT_EQ(FindBundledCodexTemplate(Bundled(), "code-only")["slug"], "code-only");
  // Else never the code-only one first in the list.
  EXPECT_EQ(FindBundledCodexTemplate(Bundled(), "m1")["slug"], "plain");
  // Else the first with those members cleared.
  std::vector<Json> only = {Bundled()[0]};
  // With no plain model to fall back on, the code-only one is used and its two members are
  // cleared.
  Json t = FindBundledCodexTemplate(only, "m1");
  EXPECT_EQ(t["slug"], "code-only");
  EXPECT_TRUE(t["tool_mode"].is_null());
  EXPECT_EQ(t["use_responses_lite"], false);
}

TEST(CodexCatalog, Entries) {
  // The whole object is compared, so a lost template member or an unexpected extra one fails too.
  // The name loses its spaces, and pdf and video drop out.
  auto entry = CloneCodexCatalogEntry(FindBundledCodexTemplate(Bundled(), "m2"),
                                      Model("m2", {"text", "pdf", "image", "video"}, 500, "  Two  "));
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(*entry, (Json{{"slug", "p1/m2"}, {"display_name", "Two"}, {"description", "Two"},
                          {"context_window", 500}, {"max_context_window", 500}, {"default_reasoning_level", "high"},
                          {"input_modalities", {"text", "image"}}}));

  // No context: the template's stays; no name: the slug.
  entry = CloneCodexCatalogEntry(FindBundledCodexTemplate(Bundled(), "m1"), Model("m1", {"audio"}));
  ASSERT_TRUE(entry);
  // The 2 comes from the "plain" template, since this model brings no context.
  EXPECT_EQ((*entry)["context_window"], 2);
  EXPECT_EQ((*entry)["display_name"], "p1/m1");
  EXPECT_EQ((*entry)["input_modalities"], Json({"audio"}));

  entry = CloneCodexCatalogEntry(Bundled()[1], Model("m3", {"pdf", "video"}));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().Message(),
            "model \"p1/m3\": modalities.input [pdf video] has no modality codex can represent (need at least "
            "one of text/image/audio)");
  // A model that names no modalities fails like one that has only unsupported ones.
  EXPECT_FALSE(CloneCodexCatalogEntry(Bundled()[1], Model("m4", {})));
}

TEST(CodexCatalog, BuildSkipsWhatCodexCannotTake) {
  // The model in the middle takes only pdf and is skipped; the other two keep their order and
  // close the gap.
  auto text = BuildCodexModelCatalog(Bundled(), {Model("m1", {"text"}), Model("doc", {"pdf"}), Model("m2", {"text"})});
  ASSERT_TRUE(text) << text.error().Message();
  auto catalog = json::Parse(*text);
  ASSERT_TRUE(catalog);
  ASSERT_EQ((*catalog)["models"].size(), 2u);
  EXPECT_EQ((*catalog)["models"][0]["slug"], "p1/m1");
  EXPECT_EQ((*catalog)["models"][1]["slug"], "p1/m2");
  EXPECT_NE(text->find("\n  \"models\""), std::string::npos);  // two-space indentation

  // When the skipped model was the only one, its error becomes the error of the whole build.
  auto none = BuildCodexModelCatalog(Bundled(), {Model("doc", {"pdf"})});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("build catalog entry for \"p1/doc\": model", 0), 0u);
  EXPECT_EQ(BuildCodexModelCatalog(Bundled(), {}).error().Message(), "no models to build a codex catalog from");
}

TEST(CodexCatalog, ParseListing) {
  EXPECT_EQ(ParseBundledCodexModels("{\"models\":[{\"slug\":\"a\"}]}\n")->size(), 1u);
  EXPECT_EQ(ParseBundledCodexModels("{\"models\":[]}").error().Message(),
            "codex debug models --bundled returned no models");
  // Only the prefix is compared, as the rest is the JSON parser's own wording.
  EXPECT_EQ(ParseBundledCodexModels("nope").error().Message().rfind("parse codex debug models --bundled output: ", 0), 0u);
  // Valid JSON of the wrong shape fails as well: an entry that is a number, then a models member
  // that is not a list.
  EXPECT_FALSE(ParseBundledCodexModels("{\"models\":[1]}"));
  EXPECT_FALSE(ParseBundledCodexModels("{\"models\":{}}"));
}

TEST(CodexCatalog, Fingerprint) {
  std::vector<CodexCatalogModel> a = {Model("m1", {"text"}, 10, "One"), Model("m2", {"text", "image"})};
  EXPECT_EQ(GatewayModelsFingerprint({}), "");
  std::string fa = GatewayModelsFingerprint(a);
  EXPECT_EQ(fa.size(), 64u);
  EXPECT_EQ(GatewayModelsFingerprint(a), fa);
  // Each edit starts from a fresh copy of a, so every comparison below tests a single change.
  auto changed = [&](auto edit) {
    auto b = a;
    edit(b);
    return GatewayModelsFingerprint(b);
  };
  // Order counts: the same two models swapped give another fingerprint.
  EXPECT_NE(changed([](auto& b) { std::swap(b[0], b[1]); }), fa);
  EXPECT_NE(changed([](auto& b) { b[0].name = "Uno"; }), fa);
  EXPECT_NE(changed([](auto& b) { b[0].context = 11; }), fa);
  EXPECT_NE(changed([](auto& b) { b[1].modalities.pop_back(); }), fa);
}

TEST(CodexCatalog, WrittenFromTheProgramsOwnList) {
  testutil::TempDir dir("codex-catalog");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "FAKE_CODEX_LOG=" + dir.path() + "/log"};
  auto path = EnsureCodexModelCatalog(Context::Background(), TULM_FAKE_CODEX, {"--flag"}, dir.path(), env,
                                      {Model("m2", {"text"}, 0, "Two")});
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.path() + "/model_catalog.json");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto catalog = json::Parse(*fileio::ReadFile(*path));
  ASSERT_TRUE(catalog);
  // The gateway model sets no reasoning level, so this value must have come through the child's
  // listing.
  EXPECT_EQ((*catalog)["models"][0]["default_reasoning_level"], "high");
  EXPECT_EQ((*catalog)["models"][0]["display_name"], "Two");

  // The not-found error has to pass through both calls still recognizable; either kind is
  // accepted.
  auto missing = EnsureCodexModelCatalog(Context::Background(), dir.path() + "/no-codex", {}, dir.path(), env,
                                         {Model("m2", {"text"})});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(process::ErrNotFound()) || missing.error().Is(fileio::ErrNotExist()))
      << missing.error().Message();

  // After -c and its script the shell takes "x" as $0 and the appended debug, models and --bundled
  // as arguments the script ignores. Status 3 and the trimmed standard error make up the message.
  auto failing = FetchBundledCodexModels(Context::Background(), "/bin/sh", {"-c", "echo bad >&2; exit 3", "x"}, env);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "codex debug models --bundled: exit status 3: bad");
}

}  // namespace
}  // namespace tulm::executor::codex
