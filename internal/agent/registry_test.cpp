/*
 * Runs the registry against real files under a temporary HOME: first start, broken files, changes,
 * concurrent writers and migration, and at the end the JSON form of a profile. Load builds a
 * registry through New, and the tests then compare its memory with the file's text or with a
 * second registry read from the same file. Two tests hold the file's lock themselves to show when
 * New waits for it and when it does not.
 */
#include "internal/agent/registry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/testutil/env.h"
#include "base/testutil/files.h"
#include "common/paths.h"
#include "internal/lock/lease.h"

namespace tulm::agent {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> Ids(const std::vector<Profile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.ID);
  return ids;
}

// Valid for Put as it stands: it has an executor, and being enabled but not default it leaves the
// current default alone.
Profile Custom(std::string id) {
  Profile p;
  p.ID = std::move(id);
  p.Name = "Mine";
  p.Executor = "tulm";
  p.Model = "m1";
  p.Description = "custom";
  p.Enabled = true;
  return p;
}

// Each test gets a fresh HOME; the configuration directory is computed from
// it as the program does.
class RegistryTest : public ::testing::Test {
 protected:
  // The members below are constructed before this runs, so HOME already points to the temporary
  // directory when the paths are computed.
  void SetUp() override {
    config_dir_ = common::ComputeSharedPaths(common::ProcessPathInputs(0, nullptr)).ConfigDir;
    toml_ = common::ConfigFilePath(config_dir_);
  }
  // The migration test installs a sink that refers to its own local variables, so it must not
  // outlive that test.
  void TearDown() override { log::Default().SetSink(nullptr); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers check
  // the pointer instead.
  std::shared_ptr<Registry> Load() {
    auto r = New(config_dir_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  testutil::TempDir tmp_{"registry_test"};
  // A fixed umask makes the mode checks meaningful. With 022 a plain 0666 file would become 0644
  // and a 0777 directory 0755, so 0600 and 0700 must have been asked for.
  testutil::ScopedUmask umask_{022};
  // Declared before home_env_, whose initializer takes its c_str().
  const std::string home_ = tmp_.path();
  testutil::ScopedEnv home_env_{{"HOME", home_.c_str()}};
  std::string config_dir_;
  std::string toml_;
};

TEST_F(RegistryTest, FreshHomeGetsBuiltInsWrittenOnce) {
  ASSERT_EQ(config_dir_, home_ + "/.dazazuz");
  auto r = Load();
  ASSERT_TRUE(r);
  // Sorted by id, hence the reverse of the order in BuiltIns.
  EXPECT_THAT(Ids(r->List(false)), ElementsAre("codex", "tulm"));
  EXPECT_EQ(r->Fallback().ID, "codex");
  auto tulm = r->Get("tulm");
  ASSERT_TRUE(tulm);
  EXPECT_EQ(*tulm, BuiltIns()[0]);

  struct stat st;
  ASSERT_EQ(::stat(toml_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Built-ins store no name, executor or description, and their empty provider and prompt do not
  // appear either.
  EXPECT_EQ(ReadAll(toml_),
            "schema_version = 1\n"
            "default_agent = \"codex\"\n"
            "\n[agents.codex]\nmodel = \"auto\"\nenabled = true\n"
            "\n[agents.tulm]\nmodel = \"auto\"\nenabled = true\n");

  // Sets the file back to a fixed past time, so that any rewrite would show as a newer one.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, toml_.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Load());
  ASSERT_EQ(::stat(toml_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "a second load does not rewrite";
}

// Another process writing the file holds its lock; a start that finds the
// file in place must not wait for it.
TEST_F(RegistryTest, AnExistingFileLoadsWithoutWaitingForItsLock) {
  // Creates the file, without which the second start would have to take the lock.
  ASSERT_TRUE(Load());
  auto held = lock::Acquire(Context::Background(), toml_ + ".lock", std::chrono::milliseconds(0),
                            std::chrono::milliseconds(0), std::chrono::milliseconds(0), "");
  ASSERT_TRUE(held) << held.error().Message();
  auto loading = std::async(std::launch::async, [&] { return New(config_dir_); });
  // Only noted here and checked after the lock is released. A start that did wait for the lock
  // could otherwise never finish, and the future's destructor would block on it.
  bool prompt = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ASSERT_TRUE(lock::Release(held->get()));
  auto loaded = loading.get();
  EXPECT_TRUE(prompt) << "the load waited for the lock";
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_THAT(Ids((*loaded)->List(false)), ElementsAre("codex", "tulm"));
}

TEST_F(RegistryTest, LoadFailures) {
  // In the second case no codex entry exists, so the merge adds codex as an enabled default next
  // to mine, which makes two. In the third codex is the default but disabled, and tulm is not
  // marked, which makes none. The two ids of the fourth case both normalize to "mine".
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  } cases[] = {
      {"empty file", "", "config " + toml_ + " is empty"},
      {"custom default besides codex",
       "default_agent = \"mine\"\n[agents.mine]\nexecutor = \"tulm\"\nenabled = true\n",
       "exactly one enabled default agent is required, got 2"},
      {"default disabled", "default_agent = \"codex\"\n[agents.codex]\nenabled = false\n",
       "exactly one enabled default agent is required, got 0"},
      {"ids differing in case and blanks",
       "[agents.Mine]\nexecutor = \"x\"\n[agents.\" mine \"]\nexecutor = \"x\"\n",
       "duplicate agent \"mine\""},
      {"custom without executor", "[agents.mine]\nenabled = true\n",
       "agent id and executor are required"},
      {"undecodable", "[agents.mine]\nenabled = 1\n",
       "decode " + toml_ + ": toml: incompatible types"},
  };
  for (const auto& c : cases) {
    WriteText(toml_, c.text);
    auto r = New(config_dir_);
    ASSERT_FALSE(r) << c.name;
    // Compares only the start, because the decoder's message goes on after the expected text.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want)) << c.name;
    // A file that cannot be loaded must stay as the user wrote it.
    EXPECT_EQ(ReadAll(toml_), c.text) << c.name;
  }
}

TEST_F(RegistryTest, GetAndFallback) {
  // codex needs its disabled entry here; without one it would be merged in as a second enabled
  // default.
  WriteText(toml_,
            "default_agent = \"other\"\n"
            "[agents.codex]\nenabled = false\n"
            "[agents.other]\nexecutor = \"tulm\"\nenabled = true\n");
  auto r = Load();
  ASSERT_TRUE(r);
  auto codex = r->Get("  Codex ");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->ID, "codex");
  EXPECT_FALSE(codex->Enabled);
  // Validate lets no empty id into the set, so an empty query finds nothing.
  EXPECT_FALSE(r->Get(""));
  EXPECT_EQ(r->Fallback().ID, "other");
  // tulm is not in the file and comes from the merge, already enabled.
  EXPECT_THAT(Ids(r->List(true)), ElementsAre("other", "tulm"));
}

TEST_F(RegistryTest, PutAndDeleteRevisionsAndErrors) {
  // Has no agents table, so both built-ins come from the merge, while workdir and the log level
  // are there to be preserved by every change.
  WriteText(toml_,
            "schema_version = 1\nworkdir = \"~/w\"\ndefault_agent = \"codex\"\n\n[log]\nlevel = "
            "\"debug\"\n");
  auto r = Load();
  ASSERT_TRUE(r);
  auto ctx = Context::Background();
  // Reads the file from disk again. A failed ASSERT leaves only this lambda, not the test.
  auto keeps_user_settings = [&](const char* step) {
    auto app = config::AppConfigLoad(config_dir_);
    ASSERT_TRUE(app) << step;
    EXPECT_EQ(app->WorkDir, "~/w") << step;
    EXPECT_EQ(app->Log.Level, "debug") << step;
    EXPECT_EQ(app->SchemaVersion, 1) << step;
  };

  Profile codex = *r->Get("codex");
  codex.Revision = 0;
  codex.Model = "gpt-x";
  // 0 is not above the file's revision of 1, so the result is 1 + 1 = 2.
  EXPECT_EQ(r->Put(ctx, codex)->Revision, 2);
  keeps_user_settings("put 0");
  codex.Revision = 7;
  // The 2 from the last Put was never stored, so 7 is compared with 1 and kept.
  EXPECT_EQ(r->Put(ctx, codex)->Revision, 7);
  EXPECT_EQ(r->Get("codex")->Revision, 7);
  EXPECT_EQ(r->Get("tulm")->Revision, 1);

  auto mine = r->Put(ctx, Custom(" Mine "));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->ID, "mine");
  EXPECT_EQ(mine->Revision, 1);
  keeps_user_settings("put new");
  EXPECT_EQ(r->Get("codex")->Revision, 1) << "others restart from the file";

  EXPECT_EQ(r->Put(ctx, Profile{}).error().Message(), "agent id is required");
  EXPECT_EQ(r->Delete(ctx, " TULM ").error().Message(),
            "built-in agent \"tulm\" cannot be deleted");
  EXPECT_EQ(r->Delete(ctx, "nobody").error().Message(), "agent not found");

  // mine exists by now, so this is a replacement that also takes the default mark away from codex.
  Profile mine_default = Custom("mine");
  mine_default.Default = true;
  ASSERT_TRUE(r->Put(ctx, mine_default));
  EXPECT_FALSE(r->Get("codex")->Default);
  EXPECT_EQ(r->Fallback().ID, "mine");
  std::string before = ReadAll(toml_);
  EXPECT_EQ(r->Delete(ctx, "mine").error().Message(),
            "exactly one enabled default agent is required, got 0");
  // A disabled profile does not trigger the move of the default, and mine itself no longer counts,
  // so no default is left and the change is refused.
  mine_default.Enabled = false;
  EXPECT_EQ(r->Put(ctx, mine_default).error().Message(),
            "exactly one enabled default agent is required, got 0");
  EXPECT_EQ(ReadAll(toml_), before) << "refused changes write nothing";
  EXPECT_TRUE(r->Get("mine")->Enabled) << "nor change memory";

  // A disabled profile marked default leaves the enabled default alone.
  Profile other = Custom("other");
  other.Enabled = false;
  other.Default = true;
  // Validate counts only mine, which is enabled, so the change passes, and the mark on other is
  // dropped while storing.
  auto stored_other = r->Put(ctx, other);
  ASSERT_TRUE(stored_other);
  EXPECT_FALSE(stored_other->Default);
  EXPECT_EQ(r->Fallback().ID, "mine");
  EXPECT_FALSE(r->Get("other")->Default) << "memory holds what the file can";
  ASSERT_TRUE(r->Reload());
  EXPECT_FALSE(r->Get("other")->Default);

  ASSERT_TRUE(r->Put(ctx, *r->Get("codex")));
  EXPECT_EQ(r->Fallback().ID, "mine") << "a profile that is not default moves nothing";
  // The default has to go back to codex before mine can be deleted.
  Profile codex_default = *r->Get("codex");
  codex_default.Default = true;
  ASSERT_TRUE(r->Put(ctx, codex_default));
  ASSERT_TRUE(r->Delete(ctx, "MINE"));
  EXPECT_FALSE(r->Get("mine"));
  // Neither the table nor default_agent may still name the deleted profile.
  EXPECT_THAT(ReadAll(toml_), ::testing::Not(HasSubstr("mine")));
  keeps_user_settings("delete");

  // The change fails while taking the lock, before the file's content is looked at.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_EQ(r->Put(cancelled, Custom("x")).error().Message(),
            "acquire " + toml_ + ".lock: context canceled");
  EXPECT_EQ(r->Delete(cancelled, "other").error().Message(),
            "acquire " + toml_ + ".lock: context canceled");
}

TEST_F(RegistryTest, BuiltInFlagAndTextsNeverComeFromTheRequest) {
  auto r = Load();
  ASSERT_TRUE(r);
  auto ctx = Context::Background();

  Profile sneaky = Custom("sneaky");
  sneaky.BuiltIn = true;
  auto stored = r->Put(ctx, sneaky);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->BuiltIn);
  // Had the request's built-in flag been kept, name and executor would be missing from the file,
  // and the next load would fail for want of an executor.
  EXPECT_THAT(ReadAll(toml_), HasSubstr("[agents.sneaky]\nname = \"Mine\"\nexecutor = \"tulm\""));
  ASSERT_TRUE(r->Reload()) << "the file stays loadable";
  ASSERT_TRUE(r->Put(ctx, Custom("later"))) << "and writable";
  ASSERT_TRUE(r->Delete(ctx, "sneaky"));

  Profile tulm = *r->Get("tulm");
  tulm.Name = "Renamed";
  tulm.Executor = "codex";
  tulm.Description = "changed";
  tulm.Model = "m2";
  tulm.BuiltIn = false;
  stored = r->Put(ctx, tulm);
  ASSERT_TRUE(stored);
  // Of the request's changes only the model is kept; revision 2 is one above the file's 1.
  Profile want = BuiltIns()[0];
  want.Model = "m2";
  want.Revision = 2;
  EXPECT_EQ(*stored, want);
  EXPECT_EQ(*r->Get("tulm"), want);
  ASSERT_TRUE(r->Reload());
  // The revision is the one value that a reload resets.
  want.Revision = 1;
  EXPECT_EQ(*r->Get("tulm"), want) << "memory and file agree";

  // Put restores the built-in's executor before Validate runs, so the empty one is never seen
  // there.
  tulm.Executor = "";
  EXPECT_TRUE(r->Put(ctx, tulm)) << "a built-in's executor is not the request's";
}

TEST_F(RegistryTest, ConcurrentPutsLoseNothing) {
  auto r = Load();
  ASSERT_TRUE(r);
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    writers.emplace_back(
        [&, i] { EXPECT_TRUE(r->Put(Context::Background(), Custom("w" + std::to_string(i)))); });
  }
  for (auto& t : writers) t.join();
  // Each change starts from the file under its lease, not from memory.
  auto fresh = Load();
  ASSERT_TRUE(fresh);
  EXPECT_THAT(Ids(fresh->List(false)),
              ElementsAre("codex", "tulm", "w0", "w1", "w2", "w3", "w4", "w5"));
  // Also shows that the sets were swapped into memory in the order they were written; a late older
  // set would lack some of the profiles.
  EXPECT_EQ(Ids(r->List(false)), Ids(fresh->List(false)));
}

TEST_F(RegistryTest, LegacyMigration) {
  std::vector<std::string> warnings;
  std::mutex mu;
  log::Default().SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    warnings.emplace_back(line);
  });
  std::string legacy = config_dir_ + "/config/agents.json";
  // Both the key "ID" and the id "Helper" differ in case from the stored form. There is no codex
  // entry, so the merge supplies the default.
  WriteText(legacy,
            R"({"schemaVersion":2,"agents":[{"ID":"Helper","name":"Helper","executor":"tulm",
      "model":"m","description":"d","systemPrompt":"p","enabled":true,"revision":4}]})");
  auto r = Load();
  ASSERT_TRUE(r);
  auto helper = r->Get("helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->SystemPrompt, "p");
  // The 4 in the old file is lost because the app file has no revision.
  EXPECT_EQ(helper->Revision, 1);
  EXPECT_EQ(r->Fallback().ID, "codex");
  EXPECT_THAT(ReadAll(toml_), HasSubstr("[agents.helper]"));
  EXPECT_TRUE(fs::exists(legacy + ".migrated"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(warnings.empty());

  // Removes the app file and the renamed old one, so that the next start migrates again.
  fs::remove_all(config_dir_);
  WriteText(legacy,
            R"({"schemaVersion":1,"agents":[{"id":"helper","executor":"tulm","enabled":true}]})");
  r = Load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Get("helper"));
  // A refused migration leaves the old file under its own name.
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(toml_)) << "a fresh file from the built-ins";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("level=WARN msg=\"migrate legacy agents.json failed: validate\" "
                        "error=\"unsupported agents schemaVersion 1\""));

  warnings.clear();
  // With the app file still there, the old one would not even be decoded and no warning would
  // come.
  fs::remove(toml_);
  // The number given as id fails in the decode step, before validation.
  WriteText(legacy, R"({"schemaVersion":2,"agents":[{"id":5}]})");
  ASSERT_TRUE(Load());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("msg=\"migrate legacy agents.json failed: decode\""));
}

// Another process holds the file's lock while the migration waits for it and
// writes its own file meanwhile: the migration must keep that file.
TEST_F(RegistryTest, MigrationKeepsAFileWrittenMeanwhile) {
  std::string legacy = config_dir_ + "/config/agents.json";
  WriteText(legacy, R"({"schemaVersion":2,"agents":[{"id":"helper","executor":"tulm","enabled":true}]})");
  // codex is listed as disabled so that theirs is the only enabled default and the file loads.
  const std::string theirs =
      "schema_version = 1\ndefault_agent = \"theirs\"\n"
      "\n[agents.codex]\nenabled = false\n"
      "\n[agents.theirs]\nexecutor = \"tulm\"\nenabled = true\n";
  auto held = lock::Acquire(Context::Background(), toml_ + ".lock", std::chrono::milliseconds(0),
                            std::chrono::milliseconds(0), std::chrono::milliseconds(0), "");
  ASSERT_TRUE(held) << held.error().Message();
  auto loading = std::async(std::launch::async, [&] { return New(config_dir_); });
  // No app file exists yet, so the migration has to ask for the lock, and a timeout here means it
  // is still waiting.
  bool waited = loading.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  // Writes the file directly, in the role of the process that holds the lock.
  WriteText(toml_, theirs);
  ASSERT_TRUE(lock::Release(held->get()));
  auto loaded = loading.get();
  EXPECT_TRUE(waited) << "the migration did not wait for the lock";
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(ReadAll(toml_), theirs);
  // Nothing was migrated, so the old file must not be renamed.
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(legacy + ".migrated"));
  EXPECT_FALSE((*loaded)->Get("helper"));
  EXPECT_EQ((*loaded)->Fallback().ID, "theirs");
}

TEST(ProfileJsonTest, WireForm) {
  Profile p = BuiltIns()[1];
  // The empty provider is still written, while the empty system prompt is left out.
  EXPECT_EQ(
      json::Encode(ToJson(p)),
      R"({"id":"codex","name":"Codex","executor":"codex","provider":"","model":"auto",)"
      R"("description":"编程项目、代码修改、调试、测试和仓库操作","default":true,"enabled":true,)"
      R"("builtIn":true,"revision":1})");
  p.SystemPrompt = "sp";
  EXPECT_TRUE(ToJson(p).contains("systemPrompt"));

  Profile back;
  // The prompt set above makes the round trip cover every member, the revision included.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(json::Encode(ToJson(p))), &back));
  EXPECT_EQ(back, p);

  Profile loose;
  // Covers keys in other letter case, an unknown key and a null, none of which is an error.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(
                           R"({"ID":"x","SYSTEMPROMPT":"s","builtin":true,"extra":1,"name":null})"),
                       &loose));
  EXPECT_EQ(loose.ID, "x");
  EXPECT_EQ(loose.SystemPrompt, "s");
  EXPECT_TRUE(loose.BuiltIn);
  // A number in quotes, a fraction and an array in place of the object are each refused, not
  // converted.
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"revision":"2"})"), &loose));
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"revision":1.5})"), &loose));
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"([1])"), &loose));
}

}  // namespace
}  // namespace tulm::agent
