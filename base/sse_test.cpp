/*
 * Feeds the decoder one stream cut into pieces of several sizes and expects the same events each
 * time, then checks the size limits and the cut of long event names.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

namespace tulm::sse {
namespace {

std::vector<Event> DecodeInPieces(std::string_view text, size_t piece) {
  Decoder d;
  std::vector<Event> out;
  for (size_t i = 0; i < text.size(); i += piece) EXPECT_TRUE(d.Feed(text.substr(i, piece), out));
  EXPECT_TRUE(d.Finish(out));
  return out;
}

TEST(DecoderTest, EventsSurviveAnySplit) {
  // Mixes the three line endings, values with and without a space after the colon, a comment, a
  // field the decoder ignores and an event without data. The last event has no line end at all, so
  // only Finish can deliver it.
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
  // One-byte pieces part each CR from its LF; 1000 passes the whole text in a single call.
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

TEST(DecoderTest, BoundedEventsAndLinesFailTheStream) {
  std::vector<Event> out;
  Decoder lines(8);
  // Exactly 8 bytes, which the limit still allows; the next byte makes 9.
  EXPECT_TRUE(lines.Feed("data: 12", out));
  auto long_line = lines.Feed("3", out);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().Message(), "an event stream line exceeds 8 bytes");

  Decoder events(8);
  EXPECT_TRUE(events.Feed("data: 1234\ndata: 5\n", out));
  auto big = events.Feed("data: 678\n", out);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "an event of the stream exceeds 8 bytes");
  // Neither decoder was given a blank line, so no event was ever complete.
  EXPECT_TRUE(out.empty());
}

TEST(DecoderTest, ALongEventNameIsCut) {
  Decoder d;
  std::vector<Event> out;
  EXPECT_TRUE(d.Feed("event: " + std::string(1000, 'n') + "\ndata: x\n\n", out));
  ASSERT_EQ(out.size(), 1u);
  // Only the name is shortened; the event itself still arrives.
  EXPECT_EQ(out[0].event, std::string(256, 'n'));
}

}  // namespace
}  // namespace tulm::sse
