/*
 * Feeds one sample stream to the decoder in pieces of several sizes and expects the same four
 * events each time.
 */
#include "internal/llm/sse.h"

#include <gtest/gtest.h>

namespace tulm::llm {
namespace {

std::vector<SSEEvent> DecodeInPieces(std::string_view text, size_t piece) {
  SSEDecoder d;
  std::vector<SSEEvent> out;
  for (size_t i = 0; i < text.size(); i += piece) d.Feed(text.substr(i, piece), out);
  d.Finish(out);
  return out;
}

TEST(SSEDecoderTest, EventsSurviveAnySplit) {
  const std::string text =
      ": comment\r\n"
      "event: response.created\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "data:x\rdata: y\r\r"
      "id: 7\n"
      "event: empty\n"
      "\n"
      "data: [DONE]\n\n"
      "data: tail";
  // Size 1 splits each "\r\n" across two calls, while 1000 exceeds the text, which then arrives
  // whole. The lone "\r" endings must still give "x\ny", and the unclosed tail comes out through
  // Finish.
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    auto events = DecodeInPieces(text, piece);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "response.created");
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].event, "");
    EXPECT_EQ(events[1].data, "x\ny");
    // An event without data is not delivered, and its name does not leak.
    EXPECT_EQ(events[2].event, "");
    EXPECT_EQ(events[2].data, "[DONE]");
    EXPECT_EQ(events[3].data, "tail");
  }
}

}  // namespace
}  // namespace tulm::llm
