/*
 * Builds the model catalog for the Codex child from the gateway's model list.
 * EnsureCodexModelCatalog runs the Codex program to list its bundled models, parses that listing,
 * picks a template for each gateway model, overrides the gateway's fields in a copy and writes the
 * result as one JSON file. The file is written last, so a failed listing or build leaves an
 * existing catalog as it was. The fingerprint depends on the gateway's list alone and needs no
 * child process.
 */
#include "internal/executor/codex/catalog.h"

#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace tulm::executor::codex {

namespace {

// Standard error only serves the failure message, so its tail is enough: older bytes are dropped
// where too much standard output is an error.
constexpr size_t kListingStderrKeep = 64 * 1024;

struct ListingOutput {
  std::string out;
  std::string err;
  process::ExitStatus status;
};

// Runs the listing to its end with both outputs read at once, standard
// output up to kBundledListingMax; the child's group is killed when ctx ends
// or the output runs over.
Result<ListingOutput> RunListing(const ContextPtr& ctx, process::SpawnOptions options) {
  options.stdin_mode = process::Stdio::kNull;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  // A group of its own lets the kill below reach processes the child started, without touching the
  // host's group.
  options.new_process_group = true;
  auto child = process::Spawn(options);
  if (!child) return std::unexpected(child.error());
  ListingOutput got;
  std::optional<Error> failure;
  int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  // A stream is open until its read reports the end or an error; the loop needs both closed, or a
  // failure, to stop.
  bool open[2] = {true, true};
  char buf[65536];
  while ((open[0] || open[1]) && !failure) {
    if (ctx && ctx->IsDone()) {
      failure = *ctx->Err();
      break;
    }
    // Only open streams are polled, packed to the front, and which maps a slot back to its stream.
    // With standard output closed, n is 1 and which[0] is 1, standard error.
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      pfds[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // The 100 ms limit brings the loop back to the context check even when the child prints
    // nothing.
    int rc = ::poll(pfds, static_cast<nfds_t>(n), 100);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      failure = Errorf("poll: {}", fileio::ErrnoText(errno));
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only the read
      // that returns 0 closes the stream.
      if (pfds[k].revents == 0) continue;
      int i = which[k];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        open[i] = false;
        continue;
      }
      std::string& dst = i == 0 ? got.out : got.err;
      dst.append(buf, static_cast<size_t>(r));
      if (i == 1 && dst.size() > kListingStderrKeep) dst.erase(0, dst.size() - kListingStderrKeep);
      if (i == 0 && dst.size() > kBundledListingMax) {
        failure = Errorf("output larger than {} bytes", kBundledListingMax);
      }
    }
  }
  // After the kill the child is still waited for, so that no zombie process stays behind. What was
  // read so far is dropped.
  if (failure) {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Wait();
    return std::unexpected(*failure);
  }
  // Both pipes have ended by now, so the child cannot be stuck on a full pipe while the host waits
  // for it.
  auto status = child->Wait();
  if (!status) return std::unexpected(status.error());
  got.status = *status;
  return got;
}

// Returns a member of any kind, not just text. nullptr means the key is absent; a JSON null gives
// a valid pointer to a null value, so callers check for both. The pointer is good only while model
// lives.
const Json* TextOrNull(const Json& model, std::string_view key) {
  auto it = model.find(key);
  return it == model.end() ? nullptr : &*it;
}

// Codex's printed form of a list of words: "[text pdf]".
std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Result<std::vector<Json>> ParseBundledCodexModels(std::string_view text) {
  auto parsed = json::Parse(TrimSpace(text));
  if (!parsed) return std::unexpected(Wrapf(parsed.error(), "parse codex debug models --bundled output"));
  const Json* models = parsed->is_object() ? json::Member(*parsed, "models") : nullptr;
  if (models == nullptr || !models->is_array()) {
    return std::unexpected(Error("parse codex debug models --bundled output: no models list"));
  }
  std::vector<Json> out;
  // One entry that is not an object fails the whole listing instead of being skipped.
  for (const Json& m : *models) {
    if (!m.is_object()) {
      return std::unexpected(Errorf("parse codex debug models --bundled output: {} model entry",
                                    json::KindName(m)));
    }
    out.push_back(m);
  }
  // An empty list is refused here, which upholds FindBundledCodexTemplate's need for at least one
  // model.
  if (out.empty()) return std::unexpected(Error("codex debug models --bundled returned no models"));
  return out;
}

Result<std::vector<Json>> FetchBundledCodexModels(const ContextPtr& ctx, const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env) {
  process::SpawnOptions options;
  // The caller's args come before the subcommand: {"--flag"} gives program --flag debug models
  // --bundled.
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const char* a : {"debug", "models", "--bundled"}) options.argv.emplace_back(a);
  options.env = env;
  auto got = RunListing(ctx, std::move(options));
  if (!got) {
    // A missing program is passed on without the prefix that other failures get.
    if (got.error().Is(process::ErrNotFound()) || got.error().Is(fileio::ErrNotExist())) {
      return std::unexpected(got.error());
    }
    return std::unexpected(Wrapf(got.error(), "codex debug models --bundled"));
  }
  if (!got->status.Success()) {
    return std::unexpected(Errorf("codex debug models --bundled: {}: {}", got->status.String(),
                                  TrimSpace(got->err)));
  }
  return ParseBundledCodexModels(got->out);
}

Json FindBundledCodexTemplate(const std::vector<Json>& models, std::string_view id) {
  for (const Json& m : models) {
    const Json* slug = TextOrNull(m, "slug");
    // The listed slug is trimmed before the comparison, so " m2 " matches "m2"; id is taken as
    // given. A match wins even if the model is code-only.
    if (slug != nullptr && slug->is_string() && TrimSpace(slug->get_ref<const std::string&>()) == id) {
      return m;
    }
  }
  // Absent and null tool_mode count alike, and use_responses_lite disqualifies only as a true
  // boolean.
  auto plain = [](const Json& m) {
    const Json* mode = TextOrNull(m, "tool_mode");
    const Json* lite = TextOrNull(m, "use_responses_lite");
    return (mode == nullptr || mode->is_null()) && !(lite != nullptr && lite->is_boolean() && lite->get<bool>());
  };
  for (const Json& m : models) {
    if (plain(m)) return m;
  }
  // front() is undefined on an empty list. The changes go to a copy, and a member the model lacks
  // is not added.
  Json first = models.front();
  if (first.contains("tool_mode")) first["tool_mode"] = nullptr;
  if (first.contains("use_responses_lite")) first["use_responses_lite"] = false;
  return first;
}

// Works on its own copy of the template; members not set here, such as the reasoning level, stay
// as Codex ships them.
Result<Json> CloneCodexCatalogEntry(Json entry, const CodexCatalogModel& model) {
  entry["slug"] = model.slug;
  std::string display(TrimSpace(model.name));
  // A name of nothing but white space also falls back to the slug.
  if (display.empty()) display = model.slug;
  entry["display_name"] = display;
  entry["description"] = display;
  // A context of 0 or less counts as unknown and leaves the template's two sizes in place.
  if (model.context > 0) {
    entry["context_window"] = model.context;
    entry["max_context_window"] = model.context;
  }
  // Keeps the given order: text, pdf, image, video becomes text, image.
  Json kept = Json::array();
  for (const std::string& m : model.modalities) {
    if (m == "text" || m == "image" || m == "audio") kept.push_back(m);
  }
  if (kept.empty()) {
    return std::unexpected(Errorf(
        "model {}: modalities.input {} has no modality codex can represent (need at least one of "
        "text/image/audio)",
        Quote(model.slug), BracketList(model.modalities)));
  }
  entry["input_modalities"] = std::move(kept);
  return entry;
}

Result<std::string> BuildCodexModelCatalog(const std::vector<Json>& bundled,
                                           const std::vector<CodexCatalogModel>& models) {
  if (models.empty()) return std::unexpected(Error("no models to build a codex catalog from"));
  if (bundled.empty()) return std::unexpected(Error("codex debug models --bundled returned no models"));
  Json entries = Json::array();
  std::optional<Error> first_skipped;
  for (const CodexCatalogModel& m : models) {
    auto entry = CloneCodexCatalogEntry(FindBundledCodexTemplate(bundled, m.id), m);
    if (!entry) {
      // One model Codex cannot take must not fail every Codex prompt.
      log::Warn("codex model catalog: model left out", {{"model", m.slug}, {"error", entry.error().Message()}});
      // Kept for the case that no model is left, so that the error can name a cause.
      if (!first_skipped) first_skipped = Wrapf(entry.error(), "build catalog entry for {}", Quote(m.slug));
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  // The list of models was not empty, so having no entries means each one was skipped and
  // first_skipped is set.
  if (entries.empty()) return std::unexpected(*first_skipped);
  Json catalog = Json::object();
  catalog["models"] = std::move(entries);
  return json::Encode(catalog, {.indent = 2});
}

Result<std::string> EnsureCodexModelCatalog(const ContextPtr& ctx, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& home_dir,
                                            const std::vector<std::string>& env,
                                            const std::vector<CodexCatalogModel>& models) {
  // Checked again in BuildCodexModelCatalog, but here it saves starting the program for nothing.
  if (models.empty()) return std::unexpected(Error("no models to build a codex catalog from"));
  auto bundled = FetchBundledCodexModels(ctx, program, args, env);
  if (!bundled) return std::unexpected(bundled.error());
  auto text = BuildCodexModelCatalog(*bundled, models);
  if (!text) return std::unexpected(text.error());
  std::string file = path::Join({home_dir, std::string(kCodexCatalogFileName)});
  // The atomic write keeps a child that reads the catalog from finding half a file.
  if (auto st = WriteFileAtomic(file, *text + "\n", 0600); !st) {
    return std::unexpected(Wrapf(st.error(), "write codex model catalog"));
  }
  return file;
}

std::string GatewayModelsFingerprint(const std::vector<CodexCatalogModel>& models) {
  if (models.empty()) return "";
  // Ordered objects and the list's own order make the text repeatable for equal input; the same
  // models in another order give another fingerprint.
  json::OrderedJson list = json::OrderedJson::array();
  for (const CodexCatalogModel& m : models) {
    json::OrderedJson o = json::OrderedJson::object();
    o["ID"] = m.id;
    o["Slug"] = m.slug;
    o["Name"] = m.name;
    o["Context"] = m.context;
    o["Modalities"] = m.modalities;
    list.push_back(std::move(o));
  }
  std::string text = json::Encode(list);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Each byte becomes two digits, high half first: 0xa7 gives "a7", and 32 bytes give 64
  // characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace tulm::executor::codex
