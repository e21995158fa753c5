/*
 * Turns stored session events into a JSON-lines file: one session_meta line, then a response_item
 * line for each event that has a counterpart, in the order given. WriteCodexRollout draws a new
 * id, asks RolloutLocation for the path, builds the whole text in memory and only then creates the
 * file. The single `now` supplies the directory, the file name and the timestamp of each line.
 */
#include "internal/executor/codex/rollout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "internal/acp/readers.h"

namespace tulm::executor::codex {

namespace {

using json::OrderedJson;

// localtime_r writes into the caller's struct, whereas localtime shares one static buffer, so
// calls on several threads do not disturb each other.
std::tm LocalTime(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  ::localtime_r(&secs, &out);
  return out;
}

// The first element of `prompt` that is a text block gives the text, even
// an empty one.
std::string PromptText(const Json& params) {
  const Json* prompt = json::Member(params, "prompt");
  if (prompt == nullptr || !prompt->is_array()) return "";
  for (const Json& block : *prompt) {
    if (!block.is_object() || json::TextMember(block, "type") != "text") continue;
    // A text block whose `text` is missing or not a string is passed over, and the search goes on
    // to the next block.
    if (const Json* text = json::Member(block, "text"); text != nullptr && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return "";
}

// `content_type` depends on the side: "input_text" for the user, "output_text" for the assistant.
// The content is an array even though it holds one text.
OrderedJson Message(std::string_view role, std::string_view content_type, std::string text) {
  OrderedJson content = OrderedJson::array();
  content.push_back(OrderedJson{{"type", content_type}, {"text", std::move(text)}});
  OrderedJson item = OrderedJson::object();
  item["type"] = "message";
  item["role"] = role;
  item["content"] = std::move(content);
  return item;
}

std::string Line(const std::string& timestamp, std::string_view type, OrderedJson payload) {
  OrderedJson line = OrderedJson::object();
  line["timestamp"] = timestamp;
  line["type"] = type;
  line["payload"] = std::move(payload);
  return json::Encode(line) + "\n";
}

}  // namespace

Result<CodexRolloutLocation> RolloutLocation(const std::string& home_dir, const std::string& id, SystemTime now) {
  if (TrimSpace(home_dir).empty()) return std::unexpected(Error("codex runtime home is required"));
  std::tm t = LocalTime(now);
  CodexRolloutLocation out;
  // tm_year counts from 1900 and tm_mon from 0: 7 March 2025 arrives as 125, 2 and 7 and gives
  // sessions/2025/03/07.
  out.dir = path::Join({home_dir, "sessions", fmt::format("{:04}", t.tm_year + 1900),
                        fmt::format("{:02}", t.tm_mon + 1), fmt::format("{:02}", t.tm_mday)});
  out.file_name = fmt::format("rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, id);
  return out;
}

std::optional<OrderedJson> CodexResponseItemFromSessionEvent(const acp::SessionEvent& event) {
  auto decoded = event.params.ToJson();
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const Json& params = *decoded;
  if (event.method == "session/prompt") {
    std::string text = PromptText(params);
    if (text.empty()) return std::nullopt;
    return Message("user", "input_text", std::move(text));
  }
  if (event.method != "session/update") return std::nullopt;
  const Json* update = json::Member(params, "update");
  if (update == nullptr || !update->is_object()) return std::nullopt;
  std::string kind = json::TextMember(*update, "sessionUpdate");
  if (kind == "agent_message" || kind == "agent_message_chunk") {
    const Json* content = json::Member(*update, "content");
    std::string text = content == nullptr ? "" : acp::ContentText(*content);
    if (text.empty()) return std::nullopt;
    return Message("assistant", "output_text", std::move(text));
  }
  if (kind != "tool_call_update") return std::nullopt;
  std::string call_id = json::TextMember(*update, "toolCallId");
  if (call_id.empty()) return std::nullopt;
  std::string status = json::TextMember(*update, "status");
  OrderedJson item = OrderedJson::object();
  // A finished status makes the update a result; any other status, or none, makes it a call. Both
  // carry `call_id`, which ties a result to its call.
  if (acp::IsToolCallDone(status)) {
    const Json* raw = json::Member(*update, "rawOutput");
    // The output has to be a string: text goes in as it stands, another value as its JSON text,
    // and a missing or null one is replaced by the status, such as "failed".
    std::string output = raw != nullptr && raw->is_string()      ? raw->get<std::string>()
                         : raw != nullptr && !raw->is_null()     ? json::Encode(*raw)
                                                                 : status;
    item["type"] = "function_call_output";
    item["call_id"] = call_id;
    item["output"] = std::move(output);
    return item;
  }
  std::string name = json::TextMember(*update, "title");
  const Json* input = json::Member(*update, "rawInput");
  item["type"] = "function_call";
  item["name"] = name.empty() ? call_id : name;
  // The arguments are JSON text inside a string, not a nested object; without `rawInput` the
  // string reads "null".
  item["arguments"] = input == nullptr ? std::string("null") : json::Encode(*input);
  item["call_id"] = call_id;
  return item;
}

Result<CodexRollout> WriteCodexRollout(const std::string& home_dir, const std::vector<acp::SessionEvent>& events,
                                       const std::string& cwd, const Json& dynamic_tools, SystemTime now) {
  CodexRollout out;
  // Drawn before the location is asked for, because the id is part of the file name and keeps two
  // rollouts of the same second apart.
  out.id = NewUUIDv7();
  auto location = RolloutLocation(home_dir, out.id, now);
  if (!location) return std::unexpected(location.error());
  if (auto st = fileio::MkdirAll(location->dir, 0700); !st) {
    return std::unexpected(Wrapf(st.error(), "create codex sessions dir"));
  }
  // Cut to whole seconds, so the stamp has no fraction: 2025-03-07T09:05:02Z.
  const std::string timestamp = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  OrderedJson meta = OrderedJson::object();
  meta["session_id"] = out.id;
  meta["id"] = out.id;
  meta["timestamp"] = timestamp;
  meta["cwd"] = cwd;
  meta["originator"] = "tulm-go-cli";
  meta["cli_version"] = "1";
  meta["source"] = "cli";
  meta["model_provider"] = "tulm";
  // Encoded and parsed again to get from Json to OrderedJson, which are different types. Anything
  // but an array becomes an empty list.
  meta["dynamic_tools"] = OrderedJson::parse(json::Encode(dynamic_tools.is_array() ? dynamic_tools : Json::array()));
  std::string buffer = Line(timestamp, "session_meta", std::move(meta));
  for (const acp::SessionEvent& event : events) {
    if (auto item = CodexResponseItemFromSessionEvent(event)) buffer += Line(timestamp, "response_item", std::move(*item));
  }

  out.path = path::Join({location->dir, location->file_name});
  // O_EXCL makes the open fail when the name exists, so an earlier rollout is never overwritten.
  // The mode is given at creation, so there is no moment with wider access.
  int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(Wrapf(fileio::PathError("open", out.path, errno), "create codex rollout file"));
  }
  if (int err = fileio::WriteAll(fd, buffer); err != 0) {
    ::close(fd);
    return std::unexpected(Wrapf(fileio::PathError("write", out.path, err), "write codex rollout file"));
  }
  if (::fsync(fd) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Wrapf(fileio::PathError("sync", out.path, err), "sync codex rollout file"));
  }
  // close can still report a failed write, so the rollout counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    return std::unexpected(Wrapf(fileio::PathError("close", out.path, errno), "close codex rollout file"));
  }
  return out;
}

}  // namespace tulm::executor::codex
