/*
 * Runs the installer against a local fake mirror and checks what ends up on disk, on stdout and in
 * the mirror's request log. Each test starts the mirror, publishes a release made in memory, and
 * then installs either in this process through InstallNode or in a child through the helper tool.
 * The fixture points home, cache and temporary directories into its own temporary root.
 * StartMirror must run before an install, since it sets the mirror variable that the installer
 * reads.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/testutil/env.h"
#include "base/testutil/files.h"
#include "internal/noderuntime/archive_testing.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entry;

// Computes the digest with the one-shot SHA256 call, apart from the installer's own hashing code,
// so the two check each other. The output is lower-case hex, two digits per byte.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A node-like release: bin/node answers its version, npm links into lib.
std::vector<Entry> NodeRelease(const std::string& top) {
  // The npm link stands before the file it points to, so the release unpacks only if links may
  // precede their targets. bin/node is a shell script, so running it after an install also shows
  // that its execute bit survived.
  return {
      {Entry::kDir, top + "/", "", 0755},
      {Entry::kFile, top + "/bin/node", "#!/bin/sh\necho " + std::string(kNodeVersion) + "\n",
       0755},
      {Entry::kLink, top + "/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"},
      {Entry::kFile, top + "/lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n", 0755},
  };
}

// The archive's name without ".tar.gz". It starts with "node-", the prefix by which the installer
// finds the unpacked folder.
std::string TopFolder() {
  std::string name = NodeArchiveName();
  return name.substr(0, name.size() - std::string(".tar.gz").size());
}

// The fake mirror as a child process on 127.0.0.1.
class FakeMirror {
 public:
  // Starts the mirror and waits up to ten seconds for the first line of its stdout, which carries
  // the port it listens on. On failure port_ stays 0 and the test is marked failed, but the
  // constructor still returns.
  FakeMirror(const std::string& root, const std::string& log, double delay) {
    auto child = process::Spawn({.argv = {"/usr/bin/python3", TULM_FAKE_MIRROR, "--root", root,
                                          "--log", log, "--delay", std::to_string(delay)},
                                 .stdout_mode = process::Stdio::kPipe});
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_ = std::make_unique<process::Child>(std::move(*child));
    std::string line;
    auto deadline = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      // The short poll lets the loop look at the deadline again even when the child prints
      // nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(child_->stdout_fd(), buf, sizeof buf);
      // Zero means the child closed its stdout, most likely by exiting, so no port can follow.
      if (n <= 0) break;
      // A read may deliver only part of the line, so the pieces are gathered until a newline is
      // seen.
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "fake mirror did not start";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<process::Child> child_;  // killed and reaped on destruction
  int port_ = 0;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "cache", "tmp", "mirror/"})
      fs::create_directories(root_ + "/" + d);
    fs::create_directories(root_ + "/mirror/" + std::string(kNodeVersion));
    log_ = root_ + "/requests.log";
    // Creates the log empty, so that it can be read before any request has been made.
    std::ofstream(log_).flush();
    managed_ = root_ + "/cache/tulm-runtimes/node";
  }
  void TearDown() override { mirror_.reset(); }

  void StartMirror(double delay = 0, const std::string& prefix = "") {
    mirror_ = std::make_unique<FakeMirror>(root_ + "/mirror", log_, delay);
    // Set in the environment rather than passed along, so it reaches InstallNode here as well as
    // the installers started as child processes. The prefix selects a path on the mirror, such as
    // one that redirects.
    setenv("TULM_PACKAGE_MIRROR", (mirror_->url() + prefix).c_str(), 1);
  }

  // Puts an archive and its checksum list on the mirror.
  void Publish(const std::string& archive, const std::string& listed_digest = "") {
    // Files go below the version folder itself, while the installer asks for
    // "/-/binary/node/<version>/"; the mirror maps one to the other.
    std::string dir = root_ + "/mirror/" + std::string(kNodeVersion) + "/";
    std::ofstream(dir + NodeArchiveName(), std::ios::binary) << archive;
    // The list opens with an entry for another file, so a reader that took the first digest
    // without matching the name would fail. An empty listed_digest means the archive's true
    // digest; the mismatch test passes a wrong one.
    std::ofstream(dir + "SHASUMS256.txt")
        << "0000000000000000000000000000000000000000000000000000000000000000  node-other.tar.gz\n"
        << (listed_digest.empty() ? Sha256Hex(archive) : listed_digest) << "  " << NodeArchiveName()
        << "\n";
  }

  size_t Requests() {
    std::string log = testutil::ReadAll(log_);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Leftover scratch directories anywhere they could be made.
  std::vector<std::string> Scratch() {
    std::vector<std::string> found;
    // The installer makes its scratch directory beside the install directory; the temporary
    // directory is searched too, in case one is ever made there.
    for (std::string dir : {root_ + "/tmp", root_ + "/cache/tulm-runtimes"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("node-extract")) found.push_back(e.path());
      }
    }
    return found;
  }

  Result<process::Captured> RunEnsureTool() {
    return process::RunCapture(Context::Background(), {.argv = {TULM_ENSURE_NODE_TOOL}});
  }

  // The order of these members matters: they are initialized as declared, root_ needs tmp_, and
  // env_ is built from root_.
  testutil::TempDir tmp_{"install_test"};
  const std::string root_ = tmp_.path();
  // Never the real home, cache or mirror; the tests set the mirror.
  testutil::ScopedEnv env_{{"HOME", (root_ + "/home").c_str()},
                           {"XDG_CACHE_HOME", (root_ + "/cache").c_str()},
                           {"TMPDIR", (root_ + "/tmp").c_str()},
                           {"TULM_PACKAGE_MIRROR", nullptr}};
  std::string log_, managed_;
  std::unique_ptr<FakeMirror> mirror_;
};

TEST_F(InstallTest, DownloadsOnceAndPrintsOneNotice) {
  StartMirror();
  Publish(testing::TarGz(NodeRelease(TopFolder())));

  auto first = RunEnsureTool();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->status.Success()) << first->stderr_text;
  // The notice names the host with its port, and the port differs from run to run, so it is cut
  // from the mirror's URL after the last colon.
  EXPECT_EQ(first->stdout_text, "Node.js not found. Downloading v22.22.1 from 127.0.0.1:" +
                                    mirror_->url().substr(mirror_->url().rfind(':') + 1) + "...\n");
  auto version = process::RunCapture(Context::Background(), {.argv = {managed_ + "/bin/node"}});
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->stdout_text, "v22.22.1\n");
  EXPECT_TRUE(fs::is_symlink(managed_ + "/bin/npm"));
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  size_t requests = Requests();
  EXPECT_EQ(requests, 2u);  // the archive and its checksum list

  // The second run finds bin/node and returns before the notice and before any request, hence the
  // empty stdout and the unchanged count.
  auto second = RunEnsureTool();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->status.Success()) << second->stderr_text;
  EXPECT_EQ(second->stdout_text, "");
  EXPECT_EQ(Requests(), requests);

  // The release holds no npx, which shows that this path is put together from text without looking
  // at the disk.
  EXPECT_EQ(ManagedNodeToolExecutable(managed_ + "/bin/node", "npx"), managed_ + "/bin/npx");
}

TEST_F(InstallTest, FailuresInstallNothing) {
  StartMirror();
  auto nothing_installed = [&](const std::string& what) {
    EXPECT_FALSE(fs::exists(managed_)) << what;
    EXPECT_EQ(Scratch(), std::vector<std::string>{}) << what;
  };

  // Nothing has been published yet, so the request for the archive itself gets the 404.
  auto st = InstallNode(managed_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to download Node: 404 Not Found");
  nothing_installed("404");

  // The archive is sound and only the listed digest is wrong, so the comparison alone must stop
  // the install.
  Publish(testing::TarGz(NodeRelease(TopFolder())), std::string(64, 'a'));
  st = InstallNode(managed_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find(NodeArchiveName()), std::string::npos)
      << st.error().Message();
  nothing_installed("checksum mismatch");

  // Each case adds entries to a valid release and is published with its true digest, so the
  // refusal has to come from unpacking. In the link chain, l1 points to the target folder itself,
  // so l1/l2 would create l2 there pointing to the parent, and l2/x would then land outside.
  struct Case {
    std::string what;
    std::vector<Entry> extra;
  } hostile[] = {
      {"dot-dot", {{Entry::kFile, "../x", "evil"}}},
      {"absolute", {{Entry::kFile, root_ + "/x", "evil"}}},
      {"link chain",
       {{Entry::kLink, "l1", "."}, {Entry::kLink, "l1/l2", ".."}, {Entry::kFile, "l2/x", "evil"}}},
  };
  for (const Case& c : hostile) {
    std::vector<Entry> entries = NodeRelease(TopFolder());
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    Publish(testing::TarGz(entries));
    EXPECT_FALSE(InstallNode(managed_).has_value()) << c.what;
    nothing_installed(c.what);
    EXPECT_FALSE(fs::exists(root_ + "/x")) << c.what;
    EXPECT_FALSE(fs::exists(root_ + "/cache/tulm-runtimes/x")) << c.what;
  }

  // Digest and unpacking both succeed here; the install fails because no top folder starts with
  // "node-".
  Publish(testing::TarGz({{Entry::kFile, "release/bin/node", "x", 0755}}));
  st = InstallNode(managed_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "could not find extracted node folder");
  nothing_installed("no node- folder");
}

TEST_F(InstallTest, ReplacesAnIncompleteLeftoverAndFollowsOnlySameHostRedirects) {
  // A tree without bin/node, as an interrupted install of older versions
  // left it, is replaced as a whole.
  fs::create_directories(managed_ + "/lib/stale");
  StartMirror(0, "/moved");
  Publish(testing::TarGz(NodeRelease(TopFolder())));
  auto st = InstallNode(managed_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(fs::exists(managed_ + "/bin/node"));
  EXPECT_FALSE(fs::exists(managed_ + "/lib/stale"));
  EXPECT_EQ(Scratch(), std::vector<std::string>{});

  // Removes the good install first, so that the check for its absence below says something about
  // the failed attempt.
  fs::remove_all(managed_);
  setenv("TULM_PACKAGE_MIRROR", (mirror_->url() + "/elsewhere").c_str(), 1);
  st = InstallNode(managed_);
  ASSERT_FALSE(st.has_value());
  // The redirect leaves the mirror's host, so it is not followed and its own 302 becomes the
  // reported status.
  EXPECT_EQ(st.error().Message(), "failed to download Node: 302 Found");
  EXPECT_FALSE(fs::exists(managed_));

  setenv("TULM_PACKAGE_MIRROR", "registry.example/no-scheme", 1);
  EXPECT_FALSE(InstallNode(managed_).has_value());
}

TEST_F(InstallTest, ConcurrentInstallsBothSucceed) {
  // The one-second delay keeps the first installer busy while the second starts, so both find
  // bin/node missing and download.
  StartMirror(1.0);
  Publish(testing::TarGz(NodeRelease(TopFolder())));
  std::vector<process::Child> installers;
  for (int i = 0; i < 2; ++i) {
    auto child =
        process::Spawn({.argv = {TULM_ENSURE_NODE_TOOL}, .stdout_mode = process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    installers.push_back(std::move(*child));
  }
  for (auto& child : installers) {
    // The bounded wait turns a deadlock on the install lock into a test failure instead of a hang.
    ASSERT_TRUE(child.WaitFor(30s));
    EXPECT_TRUE(child.Wait()->Success());
  }
  // Two requests per installer. The one that gets the lock second finds a complete install, drops
  // its own copy and still exits with success.
  EXPECT_EQ(Requests(), 4u);  // both downloaded: the two overlapped
  auto version = process::RunCapture(Context::Background(), {.argv = {managed_ + "/bin/node"}});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->stdout_text, "v22.22.1\n");
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tulm::noderuntime
