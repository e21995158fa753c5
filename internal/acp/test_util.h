// Test helpers: decode a text as a named type and encode it again.
#ifndef TULM_INTERNAL_ACP_TEST_UTIL_H_
#define TULM_INTERNAL_ACP_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "internal/acp/acp.h"

namespace tulm::acp::testing {

// The encoding of text decoded as T; a failure comes back as "decode: <error>"
// or "encode: <error>".
template <typename T>
std::string RoundTrip(std::string_view text) {
  // Value-initialized, so a member the text leaves out starts from zero or empty instead of an
  // indeterminate value: the text {} as UsageUpdate comes back as {"size":0,"used":0}.
  T value{};
  // The prefix records which half failed, and the golden cases compare it along with the message.
  if (Status st = Unmarshal(text, value); !st) return "decode: " + st.error().Message();
  Result<std::string> out = Marshal(value);
  // A text can decode and still fail here: {} as PlanUpdate decodes with no plan variant set, and
  // the result is "encode: acp: PlanUpdateContent must contain exactly one variant".
  if (!out) return "encode: " + out.error().Message();
  return *out;
}

// The same from an in-memory value, which may hold what no text can (texts
// that are not valid UTF-8, non-finite numbers).
template <typename T>
std::string RoundTripValue(const Json& in) {
  T value{};
  // Starts from a built tree, so no text parser runs and cannot reject the value first; only the
  // typed decoding or the encoding can report it.
  if (Status st = FromJson(in, value); !st) return "decode: " + st.error().Message();
  Result<std::string> out = Marshal(value);
  if (!out) return "encode: " + out.error().Message();
  return *out;
}

// Both signatures are free of the model type, which lets codecs of unrelated types share one map
// and be picked by name at run time.
struct Codec {
  std::string (*text)(std::string_view);
  std::string (*value)(const Json&);
};

// Instantiates both round trips for T, so naming a type here makes the compiler demand that T can
// be value-initialized and has Unmarshal, FromJson and Marshal.
template <typename T>
constexpr Codec CodecOf() {
  return {&RoundTrip<T>, &RoundTripValue<T>};
}

// Every decodable type of the model by name, variants included.
inline const std::map<std::string_view, Codec>& AllCodecs() {
  // Built once on the first call and not deleted, so the returned reference stays valid until the
  // process ends, even while other static objects are destroyed. The keys are views of string
  // literals, which live as long. A type can be used in a golden case only after it has an entry
  // here, and a name entered twice would keep just one of its entries without an error.
  static const auto* codecs = new std::map<std::string_view, Codec>{
      {"Annotations", CodecOf<Annotations>()},
      {"Icon", CodecOf<Icon>()},
      {"TextContentData", CodecOf<TextContentData>()},
      {"ImageContent", CodecOf<ImageContent>()},
      {"AudioContent", CodecOf<AudioContent>()},
      {"ResourceLink", CodecOf<ResourceLink>()},
      {"EmbeddedResource", CodecOf<EmbeddedResource>()},
      {"ContentBlock", CodecOf<ContentBlock>()},
      {"ContentBlockVariantText", CodecOf<ContentBlockVariantText>()},
      {"ContentBlockVariantImage", CodecOf<ContentBlockVariantImage>()},
      {"Content", CodecOf<Content>()},
      {"ContentChunk", CodecOf<ContentChunk>()},
      {"AgentMessage", CodecOf<AgentMessage>()},
      {"ToolCallUpdate", CodecOf<ToolCallUpdate>()},
      {"ToolCallLocation", CodecOf<ToolCallLocation>()},
      {"ToolCallContentChunk", CodecOf<ToolCallContentChunk>()},
      {"ToolCallContent", CodecOf<ToolCallContent>()},
      {"DiffData", CodecOf<DiffData>()},
      {"DiffPatch", CodecOf<DiffPatch>()},
      {"DiffChange", CodecOf<DiffChange>()},
      {"DiffChangeVariantMove", CodecOf<DiffChangeVariantMove>()},
      {"DiffChangeBase", CodecOf<DiffChangeBase>()},
      {"Terminal", CodecOf<Terminal>()},
      {"TerminalUpdate", CodecOf<TerminalUpdate>()},
      {"TerminalOutput", CodecOf<TerminalOutput>()},
      {"TerminalOutputChunk", CodecOf<TerminalOutputChunk>()},
      {"TerminalExitStatus", CodecOf<TerminalExitStatus>()},
      {"PlanUpdate", CodecOf<PlanUpdate>()},
      {"PlanUpdateContent", CodecOf<PlanUpdateContent>()},
      {"PlanItems", CodecOf<PlanItems>()},
      {"PlanEntry", CodecOf<PlanEntry>()},
      {"AvailableCommandsUpdate", CodecOf<AvailableCommandsUpdate>()},
      {"AvailableCommand", CodecOf<AvailableCommand>()},
      {"AvailableCommandInput", CodecOf<AvailableCommandInput>()},
      {"TextCommandInput", CodecOf<TextCommandInput>()},
      {"ConfigOptionUpdate", CodecOf<ConfigOptionUpdate>()},
      {"SessionConfigOption", CodecOf<SessionConfigOption>()},
      {"SessionConfigOptionBase", CodecOf<SessionConfigOptionBase>()},
      {"SessionConfigSelectOption", CodecOf<SessionConfigSelectOption>()},
      {"SessionConfigOptionVariantSelect", CodecOf<SessionConfigOptionVariantSelect>()},
      {"SessionConfigOptionVariantBoolean", CodecOf<SessionConfigOptionVariantBoolean>()},
      {"UsageUpdate", CodecOf<UsageUpdate>()},
      {"Cost", CodecOf<Cost>()},
      {"SessionInfoUpdate", CodecOf<SessionInfoUpdate>()},
      {"RunningStateUpdate", CodecOf<RunningStateUpdate>()},
      {"IdleStateUpdate", CodecOf<IdleStateUpdate>()},
      {"RequiresActionStateUpdate", CodecOf<RequiresActionStateUpdate>()},
      {"StateUpdate", CodecOf<StateUpdate>()},
      {"StateUpdateVariantIdle", CodecOf<StateUpdateVariantIdle>()},
      {"SessionUpdateVariantAgentMessageChunk", CodecOf<SessionUpdateVariantAgentMessageChunk>()},
      {"SessionUpdateVariantStateUpdate", CodecOf<SessionUpdateVariantStateUpdate>()},
      {"SessionUpdateVariantToolCallUpdate", CodecOf<SessionUpdateVariantToolCallUpdate>()},
      {"SessionUpdateVariantPlanUpdate", CodecOf<SessionUpdateVariantPlanUpdate>()},
      {"SessionUpdateVariantUsageUpdate", CodecOf<SessionUpdateVariantUsageUpdate>()},
      {"CustomParams", CodecOf<CustomParams>()},
      {"NewSessionRequest", CodecOf<NewSessionRequest>()},
      {"MCPServer", CodecOf<MCPServer>()},
      {"MCPServerHTTP", CodecOf<MCPServerHTTP>()},
      {"MCPServerStdio", CodecOf<MCPServerStdio>()},
      {"HTTPHeader", CodecOf<HTTPHeader>()},
      {"PromptRequest", CodecOf<PromptRequest>()},
      {"PromptResponse", CodecOf<PromptResponse>()},
      {"RequestPermissionRequest", CodecOf<RequestPermissionRequest>()},
      {"PermissionOption", CodecOf<PermissionOption>()},
      {"RequestPermissionSubject", CodecOf<RequestPermissionSubject>()},
      {"CommandPermissionSubject", CodecOf<CommandPermissionSubject>()},
      {"ToolCallPermissionSubject", CodecOf<ToolCallPermissionSubject>()},
      {"SessionEvent", CodecOf<SessionEvent>()},
  };
  return *codecs;
}

// One golden case: `output` is the exact encoding, or "decode: ..." /
// "encode: ..." with the exact error text.
struct Golden {
  // Must be a key of AllCodecs(); the names are matched exactly, case included.
  std::string_view type;
  std::string_view input;
  // Compared as a whole string, so key order, spacing and number format all count: {"a":1} and
  // {"a": 1} are different results.
  std::string_view output;
};

// Runs the text round trip of the type with that name; the value function of the codec is not used
// here.
inline std::string RoundTripAs(std::string_view type, std::string_view input) {
  auto it = AllCodecs().find(type);
  // An unknown name comes back as text rather than ending the run, so a misspelled type such as
  // "Icom" shows up as a mismatch against "no codec for Icom".
  if (it == AllCodecs().end()) return "no codec for " + std::string(type);
  return it->second.text(input);
}

// The views in the cases have to stay valid only during the call, which string literals always
// satisfy.
inline void ExpectGoldens(std::initializer_list<Golden> cases) {
  for (const Golden& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. All failures are
    // reported at this one line, so the type and input are added to tell which case it was.
    EXPECT_EQ(RoundTripAs(c.type, c.input), c.output) << c.type << " " << c.input;
  }
}

}  // namespace tulm::acp::testing

#endif  // TULM_INTERNAL_ACP_TEST_UTIL_H_
