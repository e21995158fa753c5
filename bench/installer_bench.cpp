// What finding an interpreter costs the kernel install when a version
// manager's shims come first on PATH: the time from the call to the point
// where the install would create its venv (the qualifying interpreter here
// refuses to, so the call ends there). Two PATHs:
//   absent  shims of versions that are not installed: each answers "command
//           not found" (status 127) after --shim-ms, as a shim that runs the
//           manager first does;
//   silent  the same shims never answer.
// Both end in a directory whose python3 qualifies.
//
//   installer_bench [--runs N] [--shim-ms MS]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testutil/env.h"
#include "tulmkernel/embedded.h"
#include "tulmkernel/installer.h"

namespace tulm::tulmkernel {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

void Script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A scratch directory, removed at the end.
struct Scratch {
  std::string root;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "installer-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string path(const std::string& name = "") const { return name.empty() ? root : root + "/" + name; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  int runs = 5;
  int shim_ms = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--shim-ms") == 0) shim_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  Scratch dir;
  // The skipped shims are logged on every run; the figures are what matters.
  log::Default().SetSink([](std::string_view) {});
  std::string good = dir.path("good");
  std::filesystem::create_directories(good);
  // Answers the probe at once and refuses to make a venv.
  Script(good + "/python3",
         "case \"$1\" in -c) printf '3.11.2\\nmissing: \\n'; exit 0 ;; esac\necho 'no venv here' >&2; exit 1");
  static const char kWheel[] = "wheel";
  std::vector<EmbeddedFile> files = {{"tulm_kernel-0-py3-none-any.whl", kWheel, sizeof kWheel - 1}};
  TableFolder folder(files);

  char delay[32];
  std::snprintf(delay, sizeof delay, "%d.%03d", shim_ms / 1000, shim_ms % 1000);
  struct Scenario {
    const char* name;
    std::string shim;
  };
  const Scenario scenarios[] = {
      {"absent", std::string("/bin/sleep ") + delay + "; echo \"pyenv: $0: command not found\" >&2; exit 127"},
      {"silent", "exec /bin/sleep 60"},
  };
  std::printf("%-8s %8s %12s  %s\n", "PATH", "shims", "median ms", "result");
  for (const Scenario& s : scenarios) {
    std::string shims = dir.path(std::string("shims-") + s.name);
    std::filesystem::create_directories(shims);
    for (const char* name : {"python3.14", "python3.13", "python3.12", "python3.11", "python3", "python"}) {
      Script(shims + "/" + name, s.shim);
    }
    std::string path_env = shims + ":" + good;
    testutil::ScopedEnv env{{"PATH", path_env.c_str()}, {"TMPDIR", dir.path().c_str()}};
    std::vector<double> times;
    std::string outcome;
    for (int i = 0; i < runs; ++i) {
      std::string rt = dir.path(std::string("rt-") + s.name + "-" + std::to_string(i));
      auto began = std::chrono::steady_clock::now();
      auto result = EnsureInstalledFrom(folder, rt);
      times.push_back(Millis(std::chrono::steady_clock::now() - began).count());
      outcome = result ? "installed" : result.error().Message();
    }
    std::printf("%-8s %8d %12.0f  %s\n", s.name, 6, Median(times), outcome.substr(0, 120).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace tulm::tulmkernel

int main(int argc, char** argv) { return tulm::tulmkernel::Main(argc, argv); }
