// Arbitrary input for every decoder: nothing crashes or trips a sanitizer,
// and whatever decodes and encodes is stable when decoded and encoded again.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/acp.h"
#include "internal/acp/test_util.h"

namespace tulm::acp {
namespace {

using testing::AllCodecs;
using testing::Codec;

// Each entry must be valid JSON, because one test parses it before changing it. Adding or removing
// an entry shifts the random picks, so the fixed generator seeds below then produce other inputs.
constexpr std::string_view kSeeds[] = {
    R"({"toolCallId":"t","kind":null,"title":"<a&b>","content":[{"type":"content","content":{"type":"text","text":"x"}},{"type":"diff","changes":[{"operation":"move","oldPath":"a","path":"b"}],"patch":{"format":"git_patch","text":"P"}},{"type":"terminal","terminalId":"t"}],"rawInput":{"n":9007199254740993,"f":1e21,"g":0.0000001},"locations":[{"path":"p","line":3}]})",
    R"({"type":"resource_link","name":"n","uri":"u","size":null,"icons":[{"src":"s","sizes":["1x"],"theme":"dark"}],"annotations":{"audience":["user"],"priority":0.5}})",
    R"({"type":"video","z":1,"a":"x"})",
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"},"messageId":"m","_meta":{"tulm":{"seq":"17"}}})",
    R"({"terminalId":"t","command":null,"exitStatus":{"exitCode":null,"signal":"KILL"},"output":{"data":"QQ=="}})",
    R"({"plan":{"type":"items","planId":"p","entries":[{"content":"a","priority":"high","status":"pending"}]}})",
    R"({"availableCommands":[{"name":"n","description":"d","input":{"type":"text","hint":"h"}}]})",
    R"({"configOptions":[{"type":"select","configId":"mode","name":"Mode","currentValue":"code","options":[{"name":"Code","value":"code"}]},{"type":"boolean","configId":"b","name":"B","currentValue":false,"category":null}]})",
    R"({"size":100,"used":7,"cost":{"amount":1.25,"currency":"USD"}})",
    R"({"state":"idle","stopReason":"end_turn","_meta":{"agent":"tulm"}})",
    R"({"cwd":"/w","additionalDirectories":[],"mcpServers":[{"type":"http","name":"h","url":"u","headers":[{"name":"A","value":"b"}]},{"type":"stdio","name":"s","command":"c","args":["x"],"env":[{"name":"K","value":"V"}]}]})",
    R"({"sessionId":"s","prompt":[{"type":"text","text":"go"},{"type":"image","data":"d","mimeType":"image/png"}]})",
    R"({"sessionId":"s","title":"t","options":[{"optionId":"accept","name":"Allow","kind":"allow_once"}],"subject":{"type":"tool_call","toolCall":{"toolCallId":"t"}},"description":"d"})",
    R"({"type":"command","command":"ls","cwd":"/","terminalId":null,"toolCallId":"x"})",
    R"({"id":"e","method":"session/update","params":{"update":{"sessionUpdate":"plan_update"}},"time":1,"ordinal":2,"seq":3,"track":"model"})",
    R"({"sessionId":"s","toolCallId":"t","status":"ok","data":[1,2.5,"x",null],"_meta":{"agent":"codex"}})",
};

// Keys and values that the model knows, so that random objects reach deep.
constexpr std::string_view kWords[] = {
    "_meta",
    "type",
    "operation",
    "state",
    "sessionUpdate",
    "text",
    "image",
    "audio",
    "resource_link",
    "resource",
    "content",
    "diff",
    "terminal",
    "add",
    "delete",
    "modify",
    "move",
    "copy",
    "items",
    "select",
    "boolean",
    "running",
    "idle",
    "requires_action",
    "http",
    "stdio",
    "tool_call",
    "command",
    "toolCallId",
    "kind",
    "title",
    "status",
    "rawInput",
    "rawOutput",
    "locations",
    "line",
    "path",
    "oldPath",
    "changes",
    "patch",
    "format",
    "terminalId",
    "exitStatus",
    "exitCode",
    "signal",
    "output",
    "data",
    "plan",
    "entries",
    "planId",
    "priority",
    "availableCommands",
    "input",
    "hint",
    "name",
    "description",
    "configOptions",
    "configId",
    "currentValue",
    "options",
    "category",
    "cost",
    "amount",
    "currency",
    "size",
    "used",
    "updatedAt",
    "stopReason",
    "cwd",
    "mcpServers",
    "additionalDirectories",
    "headers",
    "args",
    "env",
    "value",
    "prompt",
    "sessionId",
    "subject",
    "toolCall",
    "optionId",
    "annotations",
    "audience",
    "icons",
    "src",
    "sizes",
    "uri",
    "mimeType",
    "messageId",
    "id",
    "method",
    "params",
    "time",
    "ordinal",
    "seq",
    "track",
    "TYPE",
    "Title",
    "tulm",
    "agent",
};

// Makes random JSON values and damages existing ones. Every choice is drawn from one engine, so
// the order of calls matters: an extra draw changes everything after it. A fixed seed repeats a
// run, though another standard library may map the same engine output to other choices.
class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  // Gives a number from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t;
  // callers check for empty containers first.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Json RandomValue(int depth) {
    // Cases 7 to 9 build containers and can be drawn only while depth is above 0. At depth 0 the
    // draw stops at 6, which leaves only scalars and ends the recursion.
    switch (Below(depth > 0 ? 10 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return Below(2) == 1;
      case 2: {
        // Mixes integers at the edge of exactness with doubles: 18446744073709551615 fits only an
        // unsigned 64-bit integer, and 9007199254740993 cannot be held by a double.
        const Json numbers[] = {
            0,    -1,    42,   Json(18446744073709551615u), 9007199254740993, 1.5, 1e21,
            1e-7, -0.25, 1e308};
        return numbers[Below(std::size(numbers))];
      }
      case 3:
        return std::string(kWords[Below(std::size(kWords))]);
      case 4: {
        // Texts that are not valid UTF-8 can only come from memory.
        const char* odd[] = {"", "<&>", "\xff\xfe", "a\xc3", "\u2028", "\x01"};
        return std::string(odd[Below(std::size(odd))]);
      }
      case 5:
        // NaN can't come from parsed text either. An encoder has to refuse it, and ExpectStable
        // accepts that refusal.
        return std::nan("");
      case 6:
        return std::string(kWords[Below(std::size(kWords))]);
      case 7:
      case 8: {
        Json object = Json::object();
        size_t members = Below(6);
        for (size_t i = 0; i < members; ++i) {
          std::string key(kWords[Below(std::size(kWords))]);
          // About one key in ten gets a byte that is not valid UTF-8, so key repair is reached
          // too. Drawing the same key twice overwrites the first value, so an object may end up
          // with fewer members than drawn.
          if (Below(10) == 0) key += "\xff";
          object[key] = RandomValue(depth - 1);
        }
        return object;
      }
      default: {
        Json array = Json::array();
        size_t items = Below(4);
        for (size_t i = 0; i < items; ++i) array.push_back(RandomValue(depth - 1));
        return array;
      }
    }
  }

  // Edits a few nodes of a parsed value, so that most of its structure (and
  // so the deeper decoders) survives.
  void MutateValue(Json& root) {
    size_t edits = 1 + Below(3);
    for (size_t e = 0; e < edits; ++e) {
      // The pointers are gathered anew for each edit, because the edit before may have freed nodes
      // or moved the items of an array.
      std::vector<Json*> nodes;
      Collect(root, nodes);
      // The list holds at least the root, so the draw is valid. The root itself can be picked and
      // replaced by a scalar.
      Json& node = *nodes[Below(nodes.size())];
      switch (Below(4)) {
        case 0:
          node = RandomValue(2);
          break;
        case 1:
          if (node.is_object() && !node.empty()) {
            auto it = node.begin();
            // Object iterators of this library can't be moved with +, while array iterators can,
            // hence the two forms of erasing.
            std::advance(it, Below(node.size()));
            node.erase(it);
          } else if (node.is_array() && !node.empty()) {
            node.erase(node.begin() + static_cast<std::ptrdiff_t>(Below(node.size())));
          }
          break;
        case 2:
          if (node.is_object()) {
            // If the key already exists, its value is replaced instead of a member being added.
            node[std::string(kWords[Below(std::size(kWords))])] = RandomValue(2);
          } else if (node.is_array()) {
            node.push_back(RandomValue(2));
          }
          break;
        default:
          // Swapping one known word for another can turn a "type" of "text" into "image", which
          // sends the same object to a different decoder. Nodes that are not strings are left
          // unchanged.
          if (node.is_string()) node = std::string(kWords[Below(std::size(kWords))]);
          break;
      }
    }
  }

  std::string MutateText(std::string text) {
    size_t edits = 1 + Below(4);
    // Erasing can use up the whole text, and the loop then stops because there is no position left
    // to draw.
    for (size_t e = 0; e < edits && !text.empty(); ++e) {
      size_t at = Below(text.size());
      switch (Below(5)) {
        case 0:
          text[at] = static_cast<char>(Below(256));
          break;
        case 1:
          text.erase(at, 1 + Below(8));
          break;
        case 2: {
          // Pieces that upset a parser: unbalanced brackets and quotes, a number too large for a
          // double, negative zero and the start of an unfinished escape.
          const char* tokens[] = {"{", "}",    "[",    "]",     "\"", ":",
                                  ",", "null", "-0.0", "1e999", "\\u"};
          text.insert(at, tokens[Below(std::size(tokens))]);
          break;
        }
        case 3:
          text.insert(at, "\"" + std::string(kWords[Below(std::size(kWords))]) + "\"");
          break;
        default: {
          size_t len = 1 + Below(16);
          // Repeats up to 16 bytes in place, which can double a member or a bracket. substr makes
          // a copy and stops at the end of the text, so inserting into the same string is fine.
          text.insert(at, text.substr(at, len));
          break;
        }
      }
    }
    return text;
  }

 private:
  // Lists a node before its children. The pointers hold only until the tree is changed.
  static void Collect(Json& node, std::vector<Json*>& out) {
    out.push_back(&node);
    if (node.is_structured()) {
      for (Json& child : node) Collect(child, out);
    }
  }

  std::mt19937_64 rng_;
};

// A second round trip of an encoding gives the same text. Negative zero is
// the one exception: "-0" reads back as the integer 0.
void ExpectStable(const Codec& codec, std::string_view type, const std::string& encoded) {
  // A refusal is a valid outcome for arbitrary input, and its message is not JSON, so there is
  // nothing to read back.
  if (encoded.starts_with("decode: ") || encoded.starts_with("encode: ")) return;
  std::string again = codec.text(encoded);
  // The character after "-0" must end the number, so -0.25 still gets the strict comparison. For a
  // real negative zero the second text has 0 instead of -0, and only decoding is checked.
  if (encoded.find("-0,") != std::string::npos || encoded.find("-0}") != std::string::npos ||
      encoded.find("-0]") != std::string::npos) {
    EXPECT_FALSE(again.starts_with("decode: ")) << type << " " << encoded;
    return;
  }
  EXPECT_EQ(again, encoded) << type;
}

// A few decoders per input keeps the sanitizer build fast; over thousands of
// inputs every decoder is reached many times.
constexpr size_t kDecodersPerInput = 10;

// Returns a reference into the AllCodecs() table and sets `type` from the entry's key, so both
// rely on that table staying alive.
const Codec& PickCodec(Fuzzer& fuzzer, std::string_view& type) {
  auto it = AllCodecs().begin();
  std::advance(it, fuzzer.Below(AllCodecs().size()));
  type = it->first;
  return it->second;
}

TEST(FuzzTest, RandomValues) {
  Fuzzer fuzzer(20240601);
  for (int i = 0; i < 1000; ++i) {
    Json value = fuzzer.RandomValue(4);
    // Most decoders want an object and would refuse a bare value at once. Wrapping it also puts
    // the value where many unions look for their discriminator.
    if (!value.is_object()) value = Json{{"type", value}, {"x", value}};
    for (size_t d = 0; d < kDecodersPerInput; ++d) {
      std::string_view type;
      const Codec& codec = PickCodec(fuzzer, type);
      // The value is handed over directly, not as text, since NaN and invalid UTF-8 would not get
      // through the parser.
      ExpectStable(codec, type, codec.value(value));
    }
    // Stops at the first input that fails, so the log shows that one and not thousands that follow
    // from it.
    if (HasFailure()) return;
  }
}

TEST(FuzzTest, MutatedGoldenValues) {
  Fuzzer fuzzer(99);
  for (int i = 0; i < 2000; ++i) {
    Json value = Json::parse(kSeeds[fuzzer.Below(std::size(kSeeds))]);
    fuzzer.MutateValue(value);
    for (size_t d = 0; d < kDecodersPerInput; ++d) {
      std::string_view type;
      const Codec& codec = PickCodec(fuzzer, type);
      ExpectStable(codec, type, codec.value(value));
    }
    if (HasFailure()) return;
  }
}

// Works on raw text, so the parser meets broken input as well as the decoders. With 3000 inputs
// and 5 decoders each, this makes 15000 checks.
TEST(FuzzTest, MutatedGoldenTexts) {
  Fuzzer fuzzer(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = fuzzer.MutateText(std::string(kSeeds[fuzzer.Below(std::size(kSeeds))]));
    for (size_t d = 0; d < kDecodersPerInput / 2; ++d) {
      std::string_view type;
      const Codec& codec = PickCodec(fuzzer, type);
      ExpectStable(codec, type, codec.text(text));
    }
    if (HasFailure()) return;
  }
}

// Nothing is random here: each seed goes through every decoder, including the many that it was not
// written for.
TEST(FuzzTest, SeedsRoundTripEverywhere) {
  for (std::string_view seed : kSeeds) {
    for (const auto& [type, codec] : AllCodecs()) ExpectStable(codec, type, codec.text(seed));
  }
}

}  // namespace
}  // namespace tulm::acp
