/*
 * Feeds JSON requests through the capability code and compares the parsed result as well as the
 * raw body text. Classifiers and modality collectors are called directly, while refusals and
 * rewrites go through the two Normalize functions with the models of TestConfig, so those
 * expectations rest on the abilities that configuration gives each model. Comparing request
 * pointers shows whether a request was left alone or replaced. Several tests also check that the
 * request passed in keeps its params, messages and raw body.
 */
#include "internal/gateway/capability.h"

#include <gtest/gtest.h>

#include "base/testutil/json.h"
#include "internal/gateway/transforms_testing.h"

namespace tulm::gateway {
namespace {

using testutil::J;

// In "chat parts" the two images add "image" once, Report.PDF adds "attachment" and then "pdf",
// and the last message adds only "audio" because its image is already listed. A file known by id
// alone needs "attachment" in a chat request but nothing in a Responses request.
TEST(CapabilityTest, RequiredModalitiesInOrderOfAppearance) {
  struct Case {
    const char* name;
    // Chooses the collector: true reads the list as chat messages, false as Responses input items.
    bool chat;
    const char* list;
    // Compared as a vector, so the order counts as well as the members.
    std::vector<std::string> want;
  } cases[] = {
      {"chat parts", true,
       R"([{"role":"system","content":"plain text adds nothing"},
           {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},
                                     {"type":"image_url","image_url":{"url":"v"}},
                                     {"type":"file","file":{"filename":"Report.PDF"}}]},
           {"role":"user","content":[{"type":"input_audio","input_audio":{}},{"type":"image_url"}]}])",
       {"image", "attachment", "pdf", "audio"}},
      {"chat file by id only", true, R"([{"role":"user","content":[{"type":"file","file":{"file_id":"f"}}]}])",
       {"attachment"}},
      {"chat file without file object", true, R"([{"role":"user","content":[{"type":"file"}]}])", {"attachment"}},
      {"file_type first", true,
       R"([{"role":"user","content":[{"type":"file","file":{"file_type":"VIDEO/MP4","filename":"a.pdf"}}]}])",
       {"attachment", "video"}},
      {"file_type without modality falls to filename", true,
       R"([{"role":"user","content":[{"type":"file","file":{"file_type":"image/png","filename":"a.pdf"}}]}])",
       {"attachment", "pdf"}},
      {"responses parts", false,
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_audio"},
                                                      {"type":"input_image","image_url":"u"}]}])",
       {"audio", "image"}},
      {"responses file by id only", false,
       R"([{"role":"user","content":[{"type":"input_file","file_id":"f"}]}])", {}},
      {"responses file url with query", false,
       R"([{"role":"user","content":[{"type":"input_file","file_url":"https://h/v/clip.MKV?sig=a.pdf#t"}]}])",
       {"attachment", "video"}},
      {"responses data uri", false,
       R"([{"role":"user","content":[{"type":"input_file","file_data":"data:application/pdf;base64,AAA"}]}])",
       {"attachment", "pdf"}},
      {"data uri without comma", false,
       R"([{"role":"user","content":[{"type":"input_file","file_data":"data:application/pdf"}]}])",
       {"attachment"}},
  };
  for (const auto& c : cases) {
    Json list = J(c.list);
    auto got = c.chat ? RequiredChatModalities(list) : RequiredResponsesModalities(list);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CapabilityTest, Classifiers) {
  using Opt = std::optional<std::string>;
  // Upper and lower case make no difference to the classifiers, here for a MIME type and below for
  // the ending ".M4V".
  EXPECT_EQ(ClassifyMIMEModality("Application/PDF"), Opt("pdf"));
  EXPECT_EQ(ClassifyMIMEModality("video/webm"), Opt("video"));
  EXPECT_EQ(ClassifyMIMEModality("image/png"), std::nullopt);
  EXPECT_EQ(ClassifyFilenameModality("a.M4V"), Opt("video"));
  // Only the end of the name counts, so an inner ".pdf" is ignored.
  EXPECT_EQ(ClassifyFilenameModality("a.pdf.txt"), std::nullopt);
  EXPECT_EQ(ClassifyURLModality("file:///tmp/x.mov"), Opt("video"));
  // The path is judged after percent-decoding: "%2E" is a dot, so the name ends in ".pdf".
  EXPECT_EQ(ClassifyURLModality("docs/x%2Epdf"), Opt("pdf"));
  // A text that does not parse as a URL is judged whole.
  EXPECT_EQ(ClassifyURLModality("bad%zz.pdf"), Opt("pdf"));
  // The path is "/page"; the ".pdf" sits in the query, which is not judged.
  EXPECT_EQ(ClassifyURLModality("https://h/page?f=a.pdf"), std::nullopt);
  EXPECT_EQ(ClassifyDataURIModality("data:video/mp4;base64,AA"), Opt("video"));
  // Nothing stands between "data:" and ";", so there is no type to judge. The "pdf" after the
  // comma is payload.
  EXPECT_EQ(ClassifyDataURIModality("data:;base64,pdf"), std::nullopt);
  // Without the "data:" prefix the text is not taken for a data URI, although it starts with a
  // MIME type.
  EXPECT_EQ(ClassifyDataURIModality("application/pdf,AA"), std::nullopt);
}

TEST(CapabilityTest, RefusesTheFirstMissingModality) {
  Config config = TestConfig();
  // The kinds are tried in order of appearance. The m2 request gets past "image" and "attachment"
  // and is refused for "pdf"; the m3 request already fails at "attachment", so "pdf" is not
  // mentioned.
  struct Case {
    const char* model;
    const char* content;
    const char* want;
  } cases[] = {
      {"m1", R"([{"type":"image_url","image_url":{"url":"u"}}])",
       R"(provider "p1" model "m1" does not support image input)"},
      {"m2", R"([{"type":"image_url","image_url":{"url":"u"}},{"type":"file","file":{"filename":"Report.PDF"}}])",
       R"(provider "p1" model "m2" does not support pdf input)"},
      {"m3", R"([{"type":"file","file":{"filename":"a.pdf"}}])",
       R"(provider "p1" model "m3" does not support attachment input)"},
  };
  for (const auto& c : cases) {
    // The additional braces around the message make "messages" an array with one object. Without
    // them the pairs would form a single object, and the collector would find no list to read.
    Json body{{"messages", {{{"role", "user"}, {"content", J(c.content)}}}}};
    auto got = NormalizeChatForCapabilities(config, ChatFromBody("p1", c.model, body));
    ASSERT_FALSE(got.has_value()) << c.model;
    EXPECT_EQ(got.error().Message(), c.want);
    // The payload gives the parts of the refusal as fields, so a caller need not take the message
    // text apart.
    const auto* payload = got.error().As<UnsupportedCapabilityError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->model, c.model);
  }

  // The same refusal by way of a Responses request, where the parts sit in the items of "input".
  Json responses{{"input", {{{"role", "user"}, {"content", {{{"type", "input_audio"}}}}}}}};
  auto refused = NormalizeResponsesForCapabilities(config, ResponsesFromBody("p1", "m1", responses));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(provider "p1" model "m1" does not support audio input)");

  // Models that are not listed are never examined.
  Json images{{"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}}, {{"type", "input_audio"}}}}}}},
              {"reasoning_effort", "high"},
              {"response_format", {{"type", "json_schema"}}}};
  // The request carries an image, audio, a reasoning setting and a schema format, so any step that
  // ran could refuse or change it. The pair "nope" and "m1" shows that a model name listed under
  // one provider does not count under another.
  for (auto [provider, model] : {std::pair{"p1", "unlisted"}, {"open", "any"}, {"nope", "m1"}}) {
    auto request = ChatFromBody(provider, model, images);
    auto got = NormalizeChatForCapabilities(config, request);
    ASSERT_TRUE(got.has_value()) << provider;
    // Compares pointers, not contents: the very same record must come back.
    EXPECT_EQ(*got, request) << provider;
  }
}

TEST(CapabilityTest, StripsReasoningFromAModelWithoutIt) {
  Config config = TestConfig();
  // The uneven spacing and the number 0.20 are there on purpose: parsing the body and writing it
  // out again would lose them, so the comparison below proves that the text itself was edited.
  std::string raw =
      R"({"model":"p1/m1", "messages":[{"role":"user","content":"hi"}], "reasoning_effort":"high", "reasoning":{"effort":"low"}, "temperature":0.20})";
  auto request = ChatFromRaw("p1", "m1", raw);
  auto got = NormalizeChatForCapabilities(config, request);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, request);
  EXPECT_EQ((*got)->raw_body, R"({"model":"p1/m1", "messages":[{"role":"user","content":"hi"}], "temperature":0.20})");
  // The params hold neither the model nor the messages, so only the temperature is left once both
  // reasoning members are gone.
  EXPECT_EQ(*(*got)->params, J(R"({"temperature":0.2})"));
  EXPECT_EQ((*got)->messages, request->messages);  // shared, not copied
  // The original still has its reasoning setting and its raw text, so the change was made on a
  // copy.
  EXPECT_TRUE(request->params->contains("reasoning_effort"));
  EXPECT_EQ(request->raw_body, raw);

  // Nothing to strip, or a model that reasons: the same record.
  for (auto [model, body] : {std::pair{"m1", R"({"messages":[],"reasoning_effort":null,"temperature":1})"},
                             {"m3", R"({"messages":[],"reasoning_effort":"high"})"}}) {
    auto same = ChatFromRaw("p1", model, body);
    auto r = NormalizeChatForCapabilities(config, same);
    ASSERT_TRUE(r.has_value());
    // A null effort counts as unset, so the m1 request is not copied. The m3 request keeps "high"
    // because that model reasons.
    EXPECT_EQ(*r, same) << model;
  }

  // Responses requests have a single reasoning member. It goes together with its comma, and the
  // rest of the text keeps its spacing.
  auto responses = ResponsesFromRaw("p1", "m1", R"({"input":[], "reasoning": {"effort":"high"}, "store":false})");
  auto stripped = NormalizeResponsesForCapabilities(config, responses);
  ASSERT_TRUE(stripped.has_value());
  EXPECT_EQ((*stripped)->raw_body, R"({"input":[], "store":false})");
  EXPECT_FALSE((*stripped)->params->contains("reasoning"));
}

// On m1 a schema format steps down to JSON mode and the instruction goes into the messages. On m4
// both structured formats are removed and the messages stay as they were. On m3 both pass, so the
// same record comes back.
TEST(CapabilityTest, ChatResponseFormatTable) {
  Config config = TestConfig();
  const std::string schema = R"({"type":"json_schema","json_schema":{"name":"x","schema":{}}})";
  struct Case {
    const char* name;
    const char* model;
    std::string raw;
    // Compared as text. Where the messages were rewritten, their keys come out sorted, "content"
    // before "role"; where the instruction was already there, the messages keep their original key
    // order.
    std::string want_raw;  // empty: the same record comes back
    // Compared as parsed JSON, so here the order of keys does not matter.
    std::string want_messages;
  } cases[] = {
      {"schema to json mode trims the system text", "m1",
       R"({"model":"p1/m1", "messages":[{"role":"system","content":"Be brief.  \n"},{"role":"user","content":"hi"}], "response_format":)" +
           schema + R"(, "temperature":0.20})",
       R"({"model":"p1/m1", "messages":[{"content":"Be brief.\nReturn valid JSON.","role":"system"},{"content":"hi","role":"user"}], "response_format":{"type":"json_object"}, "temperature":0.20})",
       R"([{"role":"system","content":"Be brief.\nReturn valid JSON."},{"role":"user","content":"hi"}])"},
      {"schema to json mode adds a system message", "m1",
       R"({"messages":[{"role":"user","content":"hi"}],"response_format":)" + schema + "}",
       R"({"messages":[{"content":"Return valid JSON.","role":"system"},{"content":"hi","role":"user"}],"response_format":{"type":"json_object"}})",
       R"([{"role":"system","content":"Return valid JSON."},{"role":"user","content":"hi"}])"},
      {"instruction already there: only the format changes", "m1",
       R"({"messages":[{"role":"user","content":"x"},{"role":"system","content":[{"type":"text","text":"Return valid JSON. Now."}]}], "response_format" : )" +
           schema + "}",
       R"({"messages":[{"role":"user","content":"x"},{"role":"system","content":[{"type":"text","text":"Return valid JSON. Now."}]}], "response_format" : {"type":"json_object"}})",
       R"([{"role":"user","content":"x"},{"role":"system","content":[{"type":"text","text":"Return valid JSON. Now."}]}])"},
      {"system parts get a text part; later system messages ignored", "m1",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"}]},{"role":"system","content":"b"}],"response_format":)" +
           schema + "}",
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"text":"Return valid JSON.","type":"text"}],"role":"system"},{"content":"b","role":"system"}],"response_format":{"type":"json_object"}})",
       R"([{"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"Return valid JSON."}]},{"role":"system","content":"b"}])"},
      {"system without content", "m1", R"({"messages":[{"role":"system"}],"response_format":)" + schema + "}",
       R"({"messages":[{"content":"Return valid JSON.","role":"system"}],"response_format":{"type":"json_object"}})",
       R"([{"role":"system","content":"Return valid JSON."}])"},
      {"json_object without support is removed", "m4",
       R"({"messages":[{"role":"system","content":"s "}], "response_format":{"type":"json_object"}, "n":1})",
       R"({"messages":[{"role":"system","content":"s "}], "n":1})", R"([{"role":"system","content":"s "}])"},
      {"json_schema without support is removed", "m4",
       R"({"response_format":)" + schema + R"(,"messages":[]})", R"({"messages":[]})", "[]"},
      {"json_object with json_object_output", "m1", R"({"messages":[],"response_format":{"type":"json_object"}})", "",
       ""},
      {"json_object with structured output", "m3", R"({"messages":[],"response_format":{"type":"json_object"}})", "",
       ""},
      {"json_schema with structured output", "m3", R"({"messages":[],"response_format":)" + schema + "}", "", ""},
      {"text is never touched", "m4", R"({"messages":[],"response_format":{"type":"text"}})", "", ""},
      {"a format that is no object is no format", "m4", R"({"messages":[],"response_format":"json_object"})", "", ""},
  };
  for (const auto& c : cases) {
    auto request = ChatFromRaw("p1", c.model, c.raw);
    // A copy taken before the call, to show afterwards that the shared message list was not
    // changed in place.
    Json before = *request->messages;
    auto got = NormalizeChatForCapabilities(config, request);
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.want_raw.empty()) {
      EXPECT_EQ(*got, request) << c.name;
      continue;
    }
    EXPECT_EQ((*got)->raw_body, c.want_raw) << c.name;
    EXPECT_EQ(*(*got)->messages, J(c.want_messages)) << c.name;
    // The expected params are derived from the input body: model and messages are taken out, since
    // the params do not hold them, and the format is then adjusted as the case demands.
    Json want_params = J(c.raw);
    want_params.erase("model");
    want_params.erase("messages");
    // The expected raw text tells which change applies: no "response_format" left in it means the
    // format was removed, otherwise it became JSON mode.
    if (c.want_raw.find("response_format") == std::string::npos) {
      want_params.erase("response_format");
    } else {
      want_params["response_format"] = J(R"({"type":"json_object"})");
    }
    EXPECT_EQ(*(*got)->params, want_params) << c.name;
    // The input must survive even when the result has a new system message or a longer one.
    EXPECT_EQ(*request->messages, before) << c.name;
    EXPECT_EQ(request->raw_body, c.raw) << c.name;
  }
}

// Blank instructions are replaced, others are trimmed at the end and get a new line: "Be brief.
// \t\n\n" becomes "Be brief.\nReturn valid JSON.". A member that exists is edited in its place in
// the raw body, while a missing one is appended after the last member. Removing the format on m4
// leaves "verbosity" and the instructions alone, as no JSON mode is requested then.
TEST(CapabilityTest, ResponsesFormatTable) {
  Config config = TestConfig();
  struct Case {
    const char* name;
    const char* model;
    const char* raw;
    const char* want_raw;
    // The "text" member expected in the params, compared as parsed JSON; it shows that siblings of
    // the format survive.
    const char* want_text;
    const char* want_instructions;  // null: no instructions member
  } cases[] = {
      {"blank instructions become the instruction", "m1",
       R"({"input":[],"instructions":"   ","text":{"format":{"type":"json_schema","name":"n","schema":{},"strict":true},"verbosity":"low"}})",
       R"({"input":[],"instructions":"Return valid JSON.","text":{"format":{"type":"json_object"},"verbosity":"low"}})",
       R"({"format":{"type":"json_object"},"verbosity":"low"})", "Return valid JSON."},
      {"instructions get a line", "m1",
       R"({"text":{"format":{"type":"json_schema"}}, "instructions":"Be brief. \t\n\n"})",
       R"({"text":{"format":{"type":"json_object"}}, "instructions":"Be brief.\nReturn valid JSON."})",
       R"({"format":{"type":"json_object"}})", "Be brief.\nReturn valid JSON."},
      {"absent instructions are added", "m1", R"({"text":{"format":{"type":"json_schema"}}})",
       R"({"text":{"format":{"type":"json_object"}},"instructions":"Return valid JSON."})",
       R"({"format":{"type":"json_object"}})", "Return valid JSON."},
      {"instructions holding it stay", "m1",
       R"({"instructions":"x Return valid JSON.","text":{"format":{"type":"json_schema"}}})",
       R"({"instructions":"x Return valid JSON.","text":{"format":{"type":"json_object"}}})",
       R"({"format":{"type":"json_object"}})", "x Return valid JSON."},
      {"removed format keeps verbosity", "m4",
       R"({"text":{"verbosity":"high","format":{"type":"json_schema"}},"instructions":"i"})",
       R"({"text":{"verbosity":"high"},"instructions":"i"})", R"({"verbosity":"high"})", "i"},
  };
  for (const auto& c : cases) {
    auto request = ResponsesFromRaw("p1", c.model, c.raw);
    auto got = NormalizeResponsesForCapabilities(config, request);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ((*got)->raw_body, c.want_raw) << c.name;
    EXPECT_EQ((*(*got)->params)["text"], J(c.want_text)) << c.name;
    EXPECT_EQ((*(*got)->params)["instructions"], c.want_instructions) << c.name;
    EXPECT_EQ(request->raw_body, c.raw) << c.name;
  }
  // "text" is not a structured type, so even m4, which loses both structured formats, gets its
  // request back unchanged.
  auto text_format = ResponsesFromRaw("p1", "m4", R"({"text":{"format":{"type":"text"}}})");
  EXPECT_EQ(*NormalizeResponsesForCapabilities(config, text_format), text_format);
}

TEST(CapabilityTest, RawBodyEditsAreAllOrNothing) {
  Config config = TestConfig();
  // Needs both rewriting steps, so the raw body meets failing deletes as well as a failing set.
  Json body = J(R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema"},
                    "reasoning_effort":"low"})");
  // An empty raw body is never edited; a malformed one stays as it was while
  // the parsed request still changes.
  for (std::string raw : {std::string(), std::string("{not json")}) {
    auto request = ChatFromBody("p1", "m1", body);
    // Works on a copy of the record, so the raw body can be set to text that does not match the
    // params.
    auto edited = std::make_shared<ChatRequest>(*request);
    edited->raw_body = raw;
    auto got = NormalizeChatForCapabilities(config, edited);
    ASSERT_TRUE(got.has_value());
    // For "{not json" each edit fails and hands back the text it was given; the empty body is
    // returned before any edit is tried.
    EXPECT_EQ((*got)->raw_body, raw);
    EXPECT_EQ((*(*got)->params)["response_format"], J(R"({"type":"json_object"})"));
    EXPECT_FALSE((*got)->params->contains("reasoning_effort"));
    // The request had only a user message, so index 0 is the system message put in front of it.
    EXPECT_EQ((*(*got)->messages)[0]["content"], "Return valid JSON.");
  }
  // "text" is no object in the raw body: setting text.format fails, so the
  // instructions are not written either.
  auto responses = ResponsesFromBody("p1", "m1", J(R"({"text":{"format":{"type":"json_schema"}}})"));
  auto mismatched = std::make_shared<ResponsesRequest>(*responses);
  // The params hold an object under "text" while the raw body holds a string there, so the same
  // change succeeds in one and fails in the other.
  mismatched->raw_body = R"({"text":"plain"})";
  auto got = NormalizeResponsesForCapabilities(config, mismatched);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->raw_body, R"({"text":"plain"})");
  // The params are complete although the raw body kept its old text: a failed text edit does not
  // undo the parsed change.
  EXPECT_EQ((*(*got)->params)["instructions"], "Return valid JSON.");
}

}  // namespace
}  // namespace tulm::gateway
