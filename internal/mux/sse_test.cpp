/*
 * Pins down the text of event-stream frames and how a writer delivers them. The table test
 * compares FormatSSEFrame's output byte for byte. The writer tests put a recorder under a
 * ResponseWriter and a Context, then watch its body and flush count after each step; one recorder
 * fails its writes to show the error coming back to the caller.
 */
#include "internal/mux/sse.h"

#include <gtest/gtest.h>

#include "internal/httpserver/testing.h"
#include "internal/mux/mux.h"

namespace tulm::mux {
namespace {

using http::testing::NewRequest;
using http::testing::ResponseRecorder;

TEST(SSEFrameTest, Format) {
  struct Case {
    SSEFrame frame;
    const char* want;
  };
  // An unset event or id gives no line, but an event set to the empty string still gives "event:
  // ". CR LF ends one line while LF CR ends two, which is why "a\n\rb" has an empty data line in
  // the middle.
  const Case cases[] = {
      {{.data = R"({"a":1})"}, "data: {\"a\":1}\n\n"},
      {{.id = "7", .data = "x"}, "id: 7\ndata: x\n\n"},
      {{.event = "overflow", .id = "3", .data = "x"}, "event: overflow\nid: 3\ndata: x\n\n"},
      {{.event = "", .data = "x"}, "event: \ndata: x\n\n"},
      {{.data = ""}, "data: \n\n"},
      // Each line of the data is a data line of its own, whatever ends it.
      {{.data = "a\nb\r\nc\rd\n"}, "data: a\ndata: b\ndata: c\ndata: d\ndata: \n\n"},
      {{.data = "a\n\rb"}, "data: a\ndata: \ndata: b\n\n"},
      // Outside text cannot end the frame early or forge a field.
      {{.event = "done\n\ndata: forged", .id = "1\r\n2", .data = "x"}, "event: donedata: forged\nid: 12\ndata: x\n\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatSSEFrame(tc.frame), tc.want);
}

TEST(SSEWriterTest, SendsTheHeadersAtOnceAndFlushesEveryFrame) {
  ResponseRecorder w;
  ResponseWriter rw(w);
  auto r = NewRequest("GET", "/events");
  Context c(rw, r);
  SSEWriter sse(c, {{"Connection", "keep-alive"}});
  ASSERT_TRUE(w.wrote_header) << "the headers go out before the first frame";
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.sent_header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.sent_header.Get("Connection"), "keep-alive");
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.body, "");

  std::string copy;
  ASSERT_TRUE(sse.Write({.id = "1", .data = "one"}));
  EXPECT_EQ(w.flushes, 2);
  // Copying starts here, so the frame with id 1, already written, is missing from the copy below.
  sse.CopyTo(&copy);
  ASSERT_TRUE(sse.Write({.data = "two"}));
  EXPECT_EQ(w.flushes, 3);
  // The last frame waits for the end of the reply, which sends it.
  ASSERT_TRUE(sse.WriteLast({.data = "[DONE]"}));
  EXPECT_EQ(w.flushes, 3);
  EXPECT_EQ(w.body, "id: 1\ndata: one\n\ndata: two\n\ndata: [DONE]\n\n");
  EXPECT_EQ(copy, "data: two\n\ndata: [DONE]\n\n");
  EXPECT_EQ(rw.size(), static_cast<int64_t>(w.body.size()));
}

TEST(SSEWriterTest, ReportsAClientThatLeft) {
  struct GoneRecorder : ResponseRecorder {
    Result<size_t> Write(std::string_view) override { return std::unexpected(Error("broken pipe")); }
  };
  GoneRecorder w;
  ResponseWriter rw(w);
  auto r = NewRequest("GET", "/events");
  Context c(rw, r);
  SSEWriter sse(c);
  Status st = sse.Write({.data = "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  // The one flush counted is that of the headers, which the constructor sends.
  EXPECT_EQ(w.flushes, 1) << "nothing to flush after a failed write";
}

}  // namespace
}  // namespace tulm::mux
