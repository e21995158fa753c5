/*
 * Builds uv's arguments and environment, starts it, waits, and turns its end into this process's
 * own exit. Exec reads the shared paths and the environment at the moment of the call, so
 * InitSharedPaths has to come first.
 */
#include "dazazuz/launcher.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/path.h"
#include "base/process.h"
#include "common/paths.h"

extern char** environ;

namespace tulm::dazazuz {

namespace {

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  // The array ends with a null pointer and can itself be null. The strings are copied, so later
  // setenv calls do not reach the result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::vector<std::string> UvArgs(const std::string& resources_dir, const std::vector<std::string>& args) {
  std::vector<std::string> out = {"uv", "run", "--directory", path::Join({resources_dir, "dazazuz"}), "-m",
                                  "dazazuz"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& environ_list) {
  std::vector<std::string> out;
  // A later duplicate would be ignored by some programs; replace instead.
  for (const std::string& entry : environ_list) {
    if (entry.starts_with("PYTHONIOENCODING=") || entry.starts_with("PYTHONUNBUFFERED=")) continue;
    out.push_back(entry);
  }
  // Old values were skipped above, so {"A=1", "PYTHONUNBUFFERED=0"} becomes A=1 followed by one
  // entry for each of the two.
  out.emplace_back("PYTHONIOENCODING=UTF-8");
  out.emplace_back("PYTHONUNBUFFERED=1");
  return out;
}

Status Exec(const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.argv = UvArgs(common::Paths().ResourcesDir, args);
  options.env = ChildEnv(ProcessEnv());
  auto child = process::Spawn(options);
  // A failed start and a failed wait end up in the same Result and share one error path.
  Result<process::ExitStatus> status =
      child ? child->Wait() : Result<process::ExitStatus>(std::unexpected(child.error()));
  if (!status) {
    (void)fileio::WriteAll(STDERR_FILENO, fmt::format("cmd run error: {}\n", status.error().Message()));
    std::exit(1);
  }
  if (status->Success()) return {};
  std::exit(status->signal != 0 ? 255 : status->code);
}

}  // namespace tulm::dazazuz
