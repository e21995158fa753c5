// The installer against fake interpreters: shell scripts on a PATH of the
// test's own that print a chosen version, make venv/bin/python, log their
// arguments and create bin/tulm, each failing or hanging on demand.
#include "tulmkernel/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "tulmkernel/embedded.h"

namespace tulm::tulmkernel {
namespace {

using namespace std::chrono_literals;

// V1 and V2 below share this file name, so only the hash in the stamp tells the two builds apart.
constexpr char kWheel[] = "tulm_kernel-0.1.6-py3-none-any.whl";
constexpr char kWheelV1[] = "wheel-bytes-v1";
constexpr char kHashV1[] = "bd3411c7a8ecbcda";
constexpr char kWheelV2[] = "wheel-bytes-v2";
constexpr char kHashV2[] = "fdd60c4b55455044";
// Set in the child processes of the tests that install from two processes.
constexpr char kChildRuntimeEnv[] = "TULM_INSTALLER_TEST_CHILD_RUNTIME";

// Template that Fixture::Python fills in. The script sets its own PATH because the test's PATH
// holds only fakes, while it needs tools such as cp. A probe is logged before it can hang or fail.
// In "-m venv --system-site-packages DIR" the second argument picks the branch and the fourth is
// DIR; the script copies itself there as bin/python, so the environment's interpreter answers as
// its maker did but logs its own path. --force-reinstall marks the second pip run, the one that
// creates bin/tulm. With venv-hang the pid is written before exec, so it is also the pid of the
// sleep.
const char kFakePython[] = R"(#!/bin/sh
PATH=/usr/bin:/bin
export PATH
CTL='@CTL@'
case "$1" in
  -c) echo "$0 -c probe" >> "$CTL/log"
      [ -e "$CTL/probe-fail" ] && exit 1
      @PROBE@
      printf '%s\nmissing: %s\n' '@VERSION@' '@MISSING@'
      exit 0 ;;
esac
echo "$0 $*" >> "$CTL/log"
case "$2" in
  venv)
    [ -e "$CTL/venv-fail" ] && { echo "venv: broken" >&2; exit 1; }
    [ -e "$CTL/venv-slow" ] && sleep 1
    mkdir -p "$4/bin" && cp "$0" "$4/bin/python" || exit 1
    if [ -e "$CTL/venv-hang" ]; then echo $$ > "$CTL/venv.pid"; exec sleep 30; fi
    exit 0 ;;
  pip)
    case "$*" in *--force-reinstall*) step=2 ;; *) step=1 ;; esac
    echo "pip run $step"
    if [ -e "$CTL/pip$step-fail" ]; then
      printf 'ERROR: Could not find a version that satisfies the requirement httpx\nERROR: No matching distribution found for httpx\n\n' >&2
      exit 4
    fi
    [ -e "$CTL/pip-hang" ] && exec sleep 30
    if [ $step = 2 ] && [ ! -e "$CTL/no-tulm" ]; then
      printf '#!/bin/sh\n' > "$(dirname "$0")/tulm" && chmod 755 "$(dirname "$0")/tulm"
    fi
    exit 0 ;;
esac
exit 3
)";

// What a fake interpreter does when probed, besides answering.
constexpr char kAnswers[] = ":";
// exec lets sleep take over the shell's process. Its 30 s outlast the 10 s that the tests with a
// time check allow, so waiting for the script to end would fail them.
constexpr char kHangs[] = "exec sleep 30";
// 127 is the shell's status for a command that was not found; the skip reason in the log must
// repeat it.
constexpr char kNotInstalled[] = "echo \"pyenv: $0: command not found\" >&2; exit 127";
// Prints 100000 bytes against the installer's limit of 4096 and exits 0, so it is the amount of
// output, not the status, that must rule the interpreter out.
constexpr char kFloods[] = "head -c 100000 /dev/zero | tr '\\0' x; echo; exit 0";

// Takes over the sink of the default logger for its lifetime. Two of these must not overlap: the
// later one would take the lines, and the first to be destroyed would remove the sink of the
// other.
struct LogCapture {
  std::mutex mu;
  std::string text;
  LogCapture() {
    // The lock is needed because TwoThreadsInstallOnce has two installs logging at the same time.
    log::Default().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      text.append(line);
    });
  }
  // The sink holds a pointer to this object, so it has to be removed before the members go away.
  ~LogCapture() { log::Default().SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Success becomes an empty string, so ASSERT_EQ(Message(r), "") both checks for success and prints
// the error when there is one.
std::string Message(const Result<std::string>& r) { return r ? "" : r.error().Message(); }

// The order of the members matters: the paths are built from dir, and env takes pointers into bin
// and tmp, so those must come first. With PATH set to bin alone, an interpreter of the machine
// itself cannot be picked.
struct Fixture {
  testutil::TempDir dir{"installer"};
  std::string bin = dir.path("bin");
  // Holds the log the fake interpreters write and the flag files they read. Being plain files,
  // these also work across the child processes.
  std::string ctl = dir.path("ctl");
  std::string tmp = dir.path("tmp");
  // The constructor leaves this directory out, so a first install has to create it together with
  // its missing parents.
  std::string rt = dir.path("config/runtime/tulm-kernel");
  std::string program = rt + "/venv/bin/tulm";
  testutil::ScopedEnv env{{"PATH", bin.c_str()}, {"TMPDIR", tmp.c_str()}};
  std::vector<EmbeddedFile> files;
  LogCapture logs;

  Fixture() {
    for (const auto& d : {bin, ctl, tmp}) std::filesystem::create_directories(d);
    Wheel(kWheelV1);
  }

  // The empty placeholder comes first, so the lookup must go past it to find the wheel, and
  // resize(1) in a test leaves a build without a wheel. Calling this again between two installs
  // stands for a new build.
  void Wheel(const char* bytes) {
    files = {{"placeholder.txt", "", 0}, {kWheel, bytes, std::strlen(bytes)}};
  }
  Result<std::string> Install(const InstallOptions& options = {}) {
    TableFolder folder(files);
    return EnsureInstalledFrom(folder, rt, options);
  }

  // A fake interpreter in `dir` (the test's PATH by default) that lacks the
  // dependencies named in `missing`.
  std::string Python(const std::string& name, const std::string& version, const std::string& missing = "",
                     const char* probe = kAnswers, const std::string& in_dir = "") {
    std::string script = kFakePython;
    // The lengths are those of the placeholders, 5 for "@CTL@" and 9 for "@VERSION@". One replace
    // is enough because each placeholder occurs once in the template.
    script.replace(script.find("@CTL@"), 5, ctl);
    script.replace(script.find("@PROBE@"), 7, probe);
    script.replace(script.find("@VERSION@"), 9, version);
    script.replace(script.find("@MISSING@"), 9, missing);
    std::string p = (in_dir.empty() ? bin : in_dir) + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk and no longer open for writing when it is run.
    std::ofstream(p) << script;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The script looks for a flag's file each time it reaches that step, so a flag may be changed
  // between two installs without writing the interpreter again.
  void Flag(const std::string& name, bool on = true) {
    std::string p = ctl + "/" + name;
    if (on) {
      std::ofstream(p) << "";
    } else {
      std::filesystem::remove(p);
    }
  }
  // Oldest line first, from every fake interpreter of this fixture including the copies in the
  // environment. Without a log file the result is empty.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(ctl + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearLog() { std::filesystem::remove(ctl + "/log"); }
  // The whole file is returned as it is, so a stray newline in the stamp would fail the
  // comparisons. A missing file gives an empty string.
  std::string Stamp() const {
    std::ifstream in(rt + "/version.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : Log()) n += line.find(part) != std::string::npos;
    return n;
  }
};

TEST(InstallerTest, FirstInstallThenTheFastPath) {
  Fixture f;
  std::string py = f.Python("python3.11", "3.11.4");
  // Two more names for the same interpreter: found once, probed once.
  std::filesystem::create_symlink(py, f.bin + "/python3");
  // Had it been probed, it would add a line to the log and break the count of four below.
  f.Python("python3.10", "3.10.1");  // not a candidate name

  auto installed = f.Install();
  ASSERT_EQ(Message(installed), "");
  EXPECT_EQ(*installed, f.program);
  std::string venv = f.rt + "/venv";
  std::string venv_py = venv + "/bin/python";
  std::vector<std::string> wanted = {
      py + " -c probe",
      py + " -m venv --system-site-packages " + venv,
  };
  auto log = f.Log();
  // One probe, one venv and two pip runs. The new environment's interpreter is not probed again,
  // and python3 adds nothing because it resolves to python3.11.
  ASSERT_EQ(log.size(), 4u) << JoinStrings(log, "\n");
  EXPECT_EQ(log[0], wanted[0]);
  EXPECT_EQ(log[1], wanted[1]);
  EXPECT_EQ(log[2].substr(0, venv_py.size() + 1), venv_py + " ");
  // With --no-index pip fetches nothing from a package index, so httpx and websockets must come
  // from the system through --system-site-packages. That is why an interpreter has to have them
  // already.
  EXPECT_NE(log[2].find(" -m pip install --no-index --disable-pip-version-check --upgrade " + f.tmp + "/tulm-wheel-"),
            std::string::npos);
  EXPECT_TRUE(log[2].ends_with("/" + std::string(kWheel)));
  // pip leaves an installed package alone when the wheel has the same version, so
  // --force-reinstall is what brings in new bytes under an old version number. --no-deps keeps
  // that from reaching httpx and websockets.
  EXPECT_NE(log[3].find(" -m pip install --no-index --disable-pip-version-check --force-reinstall --no-deps "),
            std::string::npos);
  // The stamp is wheel name, content hash and major.minor, so 3.11.4 is recorded as 3.11 and a
  // patch release alone does not change it.
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV1 + ":3.11");
  struct stat st;
  ASSERT_EQ(::stat((f.rt + "/version.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(f.rt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(testutil::Entries(f.tmp).empty());  // the wheel copy is gone
  EXPECT_FALSE(std::filesystem::exists(f.rt + "/install.lock"));
  std::string logs = f.logs.Text();
  EXPECT_NE(logs.find("msg=\"creating tulm-kernel venv\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("msg=\"installing tulm-kernel wheel with venv pip\""), std::string::npos);

  // Installed: one probe of the environment's interpreter, no other child, no log line.
  f.ClearLog();
  std::string before = f.logs.Text();
  // The stamp is compared with the version of the environment's own interpreter, so PATH is not
  // searched while the two agree.
  f.Python("python3.14", "3.14.0");  // a newer interpreter alone changes nothing
  auto again = f.Install();
  ASSERT_EQ(Message(again), "");
  ASSERT_EQ(f.Log().size(), 1u);
  EXPECT_TRUE(f.Log()[0].starts_with(venv_py + " -c "));
  EXPECT_EQ(f.logs.Text(), before);
}

TEST(InstallerTest, ANewWheelReinstallsAndANewMinorVersionRecreatesTheVenv) {
  Fixture f;
  f.Python("python3.11", "3.11.4");
  ASSERT_EQ(Message(f.Install()), "");

  // A new build with the same interpreter: the environment stays, both pip runs.
  f.Wheel(kWheelV2);
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  // The environment's 3.11 equals the version of the interpreter found on PATH, so only its
  // contents are renewed.
  EXPECT_EQ(f.Count(" -m venv "), 0u);
  EXPECT_EQ(f.Count(" -m pip install "), 2u);
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV2 + ":3.11");

  // The stamp is right but the program is gone: install again.
  std::filesystem::remove(f.program);
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  EXPECT_EQ(f.Count(" -m pip install "), 2u);

  // A newer interpreter on PATH matters once the stamp no longer matches.
  f.Python("python3.12", "3.12.1");
  // The stamp holds the hash of V2, so going back to V1 is a mismatch too and makes the install
  // search PATH, where 3.12 now comes before 3.11.
  f.Wheel(kWheelV1);
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  EXPECT_EQ(f.Count(f.bin + "/python3.12 -m venv --system-site-packages"), 1u);
  // The error is empty because the old interpreter answered well; only its 3.11 differs from the
  // chosen 3.12.
  EXPECT_NE(f.logs.Text().find("msg=\"existing tulm-kernel venv is invalid or outdated, recreating\" venv=" + f.rt +
                               "/venv error=\"\""),
            std::string::npos)
      << f.logs.Text();
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV1 + ":3.12");
}

TEST(InstallerTest, EveryErrorSaysWhy) {
  // setup and error are functions because the paths they use exist only once the case has its own
  // Fixture. error gives the start of the message, not all of it.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::function<std::string(const Fixture&)> error;
    InstallOptions options = {};
  };
  // Begins the message when no interpreter gave a usable version of 3.11 or later. The names stand
  // in the order in which they are preferred.
  const std::string kSearched =
      "no Python >= 3.11 found on PATH (searched: python3.14, python3.13, python3.12, python3.11, python3, python)";
  const std::string kRemedy = "install python3-httpx and python3-websockets, or put /usr/bin first on PATH";
  std::vector<Case> cases = {
      {"placeholder only", [](Fixture& f) { f.files.resize(1); },
       [](const Fixture&) { return "lookup embedded wheel: no tulm kernel wheel embedded in this build"; }},
      {"no interpreter", [](Fixture&) {}, [&](const Fixture&) { return kSearched; }},
      {"only 3.10.12",
       [](Fixture& f) {
         // py310 is not a name that is searched for. Both links lead to it, so the message must
         // show the resolved path and the probe must run once.
         std::string real = f.Python("py310", "3.10.12");
         std::filesystem::create_symlink(real, f.bin + "/python3");
         std::filesystem::create_symlink(real, f.bin + "/python");
       },
       [&](const Fixture& f) {
         return "tulm-kernel requires Python >= 3.11, but found Python 3.10.12 at " + f.bin + "/py310 (tried " +
                f.bin + "/py310 (Python 3.10.12): older than 3.11); " + kRemedy;
       }},
      {"without the dependencies",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.4", "httpx websockets");
         f.Python("python3", "3.11.4", "websockets");
       },
       [&](const Fixture& f) {
         // Both interpreters are new enough, so the message speaks of the dependencies and not of
         // a missing Python. The fake's "httpx websockets" is reported as "httpx, websockets".
         return "no Python >= 3.11 on PATH has the kernel's dependencies httpx and websockets (tried " + f.bin +
                "/python3.11 (Python 3.11.4): lacks httpx, websockets; " + f.bin +
                "/python3 (Python 3.11.4): lacks websockets); " + kRemedy;
       }},
      {"unparsable version", [](Fixture& f) { f.Python("python3", "3"); },
       [&](const Fixture& f) {
         return kSearched + " (tried " + f.bin + "/python3: invalid python version string: \"3\"); " + kRemedy;
       }},
      {"never answers", [](Fixture& f) { f.Python("python3", "3.11.2", "", kHangs); },
       [&](const Fixture& f) { return kSearched + " (tried " + f.bin + "/python3: no answer within 300ms); " + kRemedy; },
       InstallOptions{.probe_timeout = 300ms}},
      {"prints without end", [](Fixture& f) { f.Python("python3", "3.11.2", "", kFloods); },
       [&](const Fixture& f) {
         return kSearched + " (tried " + f.bin + "/python3: probe printed more than 4096 bytes); " + kRemedy;
       }},
      {"venv fails",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         f.Flag("venv-fail");
       },
       [](const Fixture&) { return "failed to prepare venv for tulm-kernel: create venv: exit status 1"; }},
      {"first pip run fails",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         f.Flag("pip1-fail");
       },
       [](const Fixture&) {
         // The fake writes two ERROR lines and a blank one to stderr. The message takes the last
         // line that is not blank, without its "ERROR: ".
         return "failed to install tulm-kernel wheel: install dependencies: exit status 4: No matching distribution "
                "found for httpx";
       }},
      {"second pip run fails",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         f.Flag("pip2-fail");
       },
       [](const Fixture&) {
         return "failed to install tulm-kernel wheel: reinstall tulm-kernel wheel: exit status 4";
       }},
      {"program missing",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         // Both pip runs exit with 0 here, so the installer has to look for the program itself and
         // not rely on the status.
         f.Flag("no-tulm");
       },
       [](const Fixture& f) {
         return "tulm executable still not found at " + f.program + " after install: stat " + f.program +
                ": no such file or directory";
       }},
      {"pip hangs",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         // The options of this case are given by position: probe and venv keep their defaults of
         // 10 s and 120 s, and pip gets 300 ms.
         f.Flag("pip-hang");
       },
       [](const Fixture&) { return "failed to install tulm-kernel wheel: install dependencies: timed out after 300ms"; },
       InstallOptions{10s, 120s, 300ms}},
      {"no temporary directory",
       [](Fixture& f) {
         f.Python("python3.11", "3.11.2");
         // TMPDIR now names a directory that does not exist, so the wheel cannot be copied out for
         // pip. The expected text stops before the reason, which is left open.
         std::filesystem::remove(f.tmp);
       },
       [](const Fixture& f) {
         return "tulm executable not found at " + f.program + ", and no embedded wheel to self-install: ";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    auto began = std::chrono::steady_clock::now();
    auto result = f.Install(c.options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with(c.error(f))) << result.error().Message();
    // Less than the 30 s the hanging fakes sleep, so a child that was waited for instead of killed
    // shows up here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(std::filesystem::exists(f.rt + "/version.txt"));
    // Neither a venv that could not be made nor one whose install failed is
    // kept for the next attempt.
    EXPECT_FALSE(std::filesystem::exists(f.rt + "/venv"));
    // Tied to the text of the case's name: renaming the case would drop this check without a
    // failure.
    if (std::string(c.name) == "only 3.10.12") {
      EXPECT_EQ(f.Count(" -c "), 1u);
    }
    // The last case removes this directory, and listing it would then fail.
    if (std::filesystem::exists(f.tmp)) {
      EXPECT_TRUE(testutil::Entries(f.tmp).empty());
    }
  }

  Fixture blank;
  // Two blanks count as no directory. The temporary folder lives until the end of the full
  // statement, which covers the call.
  auto result = EnsureInstalledFrom(TableFolder(blank.files), "  ", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "runtime directory is required");
  EXPECT_TRUE(testutil::Entries(blank.ctl).empty());
}

TEST(InstallerTest, AVenvWhoseInterpreterNoLongerQualifiesIsReplaced) {
  struct Case {
    const char* name;
    // logged holds backslashes because the log line quotes the error, and quotes within it are
    // escaped.
    std::string version, missing, logged;
  };
  for (const Case& c : {Case{"bare major number", "3", "", "invalid python version string: \\\"3\\\""},
                        Case{"dependencies gone", "3.11.2", "httpx", "lacks httpx"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Python("python3.11", "3.11.2");
    ASSERT_EQ(Message(f.Install()), "");
    std::string venv_py = f.rt + "/venv/bin/python";
    // copy_file refuses to overwrite by default, so the old interpreter has to go first.
    std::filesystem::remove(venv_py);
    // "broken" is not a name the installer searches for, so this script counts only as the
    // environment's interpreter. Stamp and program stay as they were, which leaves the probe as
    // the one cause for a new environment.
    std::filesystem::copy_file(f.Python("broken", c.version, c.missing), venv_py);
    f.ClearLog();
    ASSERT_EQ(Message(f.Install()), "");
    EXPECT_NE(f.logs.Text().find("recreating\" venv=" + f.rt + "/venv error=\"" + c.logged + "\""), std::string::npos)
        << f.logs.Text();
    EXPECT_EQ(f.Count(" -m venv "), 1u);
    EXPECT_EQ(f.Count(" -m pip install "), 2u);
  }
}

// The interpreters a version manager puts first on PATH: shims of versions
// that are not installed, one that never answers, one without the kernel's
// dependencies. Each is passed over, the log says why, and the install goes
// on with the first that qualifies, also later on PATH under the same name.
TEST(InstallerTest, InterpretersThatCannotRunTheKernelArePassedOver) {
  Fixture f;
  std::string later = f.dir.path("later");
  std::filesystem::create_directories(later);
  // Hides the fixture's own PATH until the end of the test. Names come before directories: both
  // python3.11 are tried, bin first, and only then python3.
  testutil::ScopedEnv path{{"PATH", (f.bin + ":" + later).c_str()}};
  f.Python("python3.14", "3.14.0", "", kHangs);
  f.Python("python3.13", "3.13.0", "", kNotInstalled);
  f.Python("python3.12", "3.12.1", "", kFloods);
  f.Python("python3.11", "3.11.7", "httpx websockets");
  std::string chosen = f.Python("python3.11", "3.11.2", "", kAnswers, later);
  f.Python("python3", "3.11.2", "", kHangs, later);  // after the chosen one: never waited for

  // A grace that a loaded machine cannot miss; its default is measured by
  // build/bench/installer_bench.
  auto installed = f.Install(InstallOptions{.probe_grace = 5s});
  ASSERT_EQ(Message(installed), "");
  EXPECT_EQ(f.Count(chosen + " -m venv --system-site-packages"), 1u);
  EXPECT_EQ(f.Count(" -m venv "), 1u);
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV1 + ":3.11");
  std::string logs = f.logs.Text();
  for (const std::string& skipped : {
           "python=" + f.bin + "/python3.14 reason=\"no answer within 5s\"",
           "python=" + f.bin + "/python3.13 reason=\"exit status 127\"",
           "python=" + f.bin + "/python3.12 reason=\"probe printed more than 4096 bytes\"",
           "python=" + f.bin + "/python3.11 version=3.11.7 reason=\"lacks httpx, websockets\"",
       }) {
    EXPECT_NE(logs.find("level=WARN msg=\"skipping Python that cannot run tulm-kernel\" " + skipped), std::string::npos)
        << skipped << "\n" << logs;
  }
  // Neither the chosen interpreter nor the hanging python3 behind it may be reported as skipped.
  EXPECT_EQ(logs.find("skipping Python that cannot run tulm-kernel\" python=" + later), std::string::npos) << logs;
}

// A failed install heals without a manual step: after the PATH is mended,
// the next call makes a new environment, whatever the failed one left.
TEST(InstallerTest, TheCallAfterAFailedInstallStartsAfresh) {
  Fixture f;
  std::string fixed = f.dir.path("fixed");
  std::filesystem::create_directories(fixed);
  f.Python("python3.11", "3.11.7", "httpx");
  auto failed = f.Install();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(Message(failed).find(f.bin + "/python3.11 (Python 3.11.7): lacks httpx"), std::string::npos)
      << Message(failed);
  EXPECT_FALSE(std::filesystem::exists(f.rt + "/venv"));

  // What an older build left after pip failed in a venv of that interpreter.
  std::filesystem::create_directories(f.rt + "/venv/bin");
  std::filesystem::copy_file(f.bin + "/python3.11", f.rt + "/venv/bin/python");
  testutil::ScopedEnv path{{"PATH", (f.bin + ":" + fixed).c_str()}};
  std::string good = f.Python("python3", "3.11.2", "", kAnswers, fixed);
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  EXPECT_NE(f.logs.Text().find("recreating\" venv=" + f.rt + "/venv error=\"lacks httpx\""), std::string::npos)
      << f.logs.Text();
  EXPECT_EQ(f.Count(good + " -m venv --system-site-packages"), 1u);

  // pip fails in a good environment: the next call makes it anew.
  f.Wheel(kWheelV2);
  f.Flag("pip1-fail");
  ASSERT_FALSE(f.Install().has_value());
  // The environment worked before this attempt, yet it is removed as well: pip may have left it
  // half changed.
  EXPECT_FALSE(std::filesystem::exists(f.rt + "/venv"));
  f.Flag("pip1-fail", false);
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  EXPECT_EQ(f.Count(good + " -m venv --system-site-packages"), 1u);
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV2 + ":3.11");
}

TEST(InstallerTest, AStampThatCannotBeWrittenOnlyWarnsAndTheNextCallInstallsAgain) {
  Fixture f;
  f.Python("python3.11", "3.11.2");
  // The stamp can then be neither written nor read. The program is in place, so the call succeeds,
  // but the next one has nothing to match and runs pip again.
  std::filesystem::create_directories(f.rt + "/version.txt");  // a directory where the file should be
  auto first = f.Install();
  ASSERT_EQ(Message(first), "");
  EXPECT_NE(f.logs.Text().find("level=WARN msg=\"failed to write tulm-kernel version stamp\" error="),
            std::string::npos)
      << f.logs.Text();
  f.ClearLog();
  ASSERT_EQ(Message(f.Install()), "");
  EXPECT_EQ(f.Count(" -m pip install "), 2u);
}

TEST(InstallerTest, TwoThreadsInstallOnce) {
  Fixture f;
  f.Python("python3.11", "3.11.2");
  // The extra second in the venv step keeps the first install busy long enough for the other
  // thread to meet its lease.
  f.Flag("venv-slow");
  Result<std::string> a, b;
  std::thread one([&] { a = f.Install(); });
  std::thread two([&] { b = f.Install(); });
  one.join();
  two.join();
  EXPECT_EQ(Message(a), "");
  EXPECT_EQ(Message(b), "");
  EXPECT_EQ(f.Count(" -m venv "), 1u);
  // Two pip runs are one whole install. The thread that waited must find the finished stamp and
  // stop there.
  EXPECT_EQ(f.Count(" -m pip install "), 2u);
}

// Runs an install of the tests below in a child process.
TEST(InstallerChildProcess, Install) {
  // In a normal run the variable is not set and the test is skipped; SpawnInstaller sets it.
  const char* rt = std::getenv(kChildRuntimeEnv);
  if (rt == nullptr) GTEST_SKIP() << "runs only as a child of the installer tests";
  // The same name and bytes as the fixture's wheel, so the stamp written here matches what the
  // parent expects.
  std::vector<EmbeddedFile> files = {{kWheel, kWheelV1, std::strlen(kWheelV1)}};
  auto result = EnsureInstalledFrom(TableFolder(files), rt, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
}

Result<process::Child> SpawnInstaller(const Fixture& f) {
  // Set only while the child is started, so the parent's own run of InstallerChildProcess still
  // finds it unset.
  testutil::ScopedEnv child_env{{kChildRuntimeEnv, f.rt.c_str()}};
  process::SpawnOptions options;
  // On Linux this link names the running test binary, which is started again with only the one
  // test selected.
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=InstallerChildProcess.Install"};
  options.stdout_mode = process::Stdio::kNull;
  return process::Spawn(options);
}

TEST(InstallerTest, TwoProcessesInstallOnce) {
  Fixture f;
  f.Python("python3.11", "3.11.2");
  f.Flag("venv-slow");
  std::vector<process::Child> children;
  // Both are started before either is waited for, so that their installs overlap.
  for (int i = 0; i < 2; ++i) {
    auto child = SpawnInstaller(f);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->String();
  }
  // A child that skipped its test would exit with success too; these counts show that an install
  // really took place, and just once.
  EXPECT_EQ(f.Count(" -m venv "), 1u);
  EXPECT_EQ(f.Count(" -m pip install "), 2u);
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV1 + ":3.11");
}

TEST(InstallerTest, AnInstallKilledMidwayIsTakenOverAndFinished) {
  Fixture f;
  f.Python("python3.11", "3.11.2");
  f.Flag("venv-hang");
  auto child = SpawnInstaller(f);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // The fake writes its pid after copying bin/python, so from here on the environment has its
  // interpreter but no kernel.
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(f.ctl + "/venv.pid"); }, 10s));
  // SIGKILL gives the installer no chance to release its lease or stop its child, so the sleeping
  // fake is killed separately below.
  ASSERT_TRUE(child->Signal(SIGKILL).has_value());
  (void)child->Wait();
  std::ifstream pid_file(f.ctl + "/venv.pid");
  int venv_pid = 0;
  pid_file >> venv_pid;
  // A pid of 0 would make the kill below signal the test's own process group.
  ASSERT_GT(venv_pid, 0);
  ::kill(venv_pid, SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(f.rt + "/install.lock"));

  // The dead holder's lease goes stale; the half-made environment's
  // interpreter matches, so it is kept and the install completes.
  f.Flag("venv-hang", false);
  auto began = std::chrono::steady_clock::now();
  // The last value lowers the age at which a lease counts as stale from 30 s to 1 s; with the
  // default the 10 s check below would fail.
  auto result = f.Install(InstallOptions{10s, 120s, 300s, 1s});
  ASSERT_EQ(Message(result), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(f.Stamp(), std::string(kWheel) + ":" + kHashV1 + ":3.11");
  // The log was not cleared, so this one line is from the killed install; the second made no
  // environment of its own.
  EXPECT_EQ(f.Count(" -m venv "), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.rt + "/install.lock"));
}

}  // namespace
}  // namespace tulm::tulmkernel
