/*
 * Feeds scripted reads to a new LineFramer for each case and compares the lines that come out,
 * then checks trimWhiteSpace on its own. The cases sit on both sides of the 4096-byte limit and
 * include several kinds of malformed UTF-8.
 */
#include "key-listener/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulm::keylistener {
namespace {

const std::string kPing = R"({"type":"ping"})";

// `kPing` padded with spaces to exactly `size` bytes.
std::string padded(size_t size) { return kPing + std::string(size - kPing.size(), ' '); }

// Each string in reads is one feed call, so the place where the input is split is part of the
// case.
struct FrameCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
};

TEST(LineFramer, ScriptedReads) {
  // Where the line feed arrives decides the over-long cases. After 5000 bytes without one the
  // buffer is emptied, so "zz" looks like a line of its own. With 3000 bytes and then 3000 more
  // plus a line feed, the whole 6000-byte line is still there to be measured and dropped, and only
  // "ok" comes out.
  const std::vector<FrameCase> cases = {
      {"a line split across reads", {R"({"type":)", "\"ping\"}", "\n"}, {kPing}},
      {"two commands in one read", {kPing + "\n" + kPing + "\n"}, {kPing, kPing}},
      {"a line and a half, then the rest", {kPing + "\n{\"ty", "pe\":\"ping\"}\n"}, {kPing, kPing}},
      {"no line feed yet", {kPing}, {}},
      {"4096 bytes are handled", {padded(4096) + "\n"}, {kPing}},
      {"4097 bytes are dropped, the next line handled", {padded(4097) + "\n" + kPing + "\n"}, {kPing}},
      {"4096 bytes without a line feed are kept", {padded(4096), "\n"}, {kPing}},
      {"4096 bytes and a CR are too long", {padded(4096) + "\r\n"}, {}},
      {"an over-long remainder is emptied; its tail arrives as a line of its own",
       {std::string(5000, 'y'), "zz\n" + kPing + "\n"},
       {"zz", kPing}},
      {"over-long across reads", {std::string(3000, 'y'), std::string(3000, 'y'), "tail\n"}, {"tail"}},
      {"over-long line completed in one read is dropped", {std::string(3000, 'y'), std::string(3000, 'y') + "\nok\n"}, {"ok"}},
      {"CR LF", {kPing + "\r\n"}, {kPing}},
      {"blank lines", {"\n\r\n   \t \n"}, {}},
      {"white space trimmed, Unicode too", {" \t" + kPing + " \r\n", "\xC2\xA0" "x" "\xE3\x80\x80\n"}, {kPing, "x"}},
      {"invalid byte", {"\xFF\n"}, {}},
      {"truncated sequence", {"{\"type\":\"p\xC3\"}\n"}, {}},
      {"overlong form", {"\xC0\xAF\n"}, {}},
      {"surrogate", {"\xED\xA0\x80\n"}, {}},
      {"past U+10FFFF", {"\xF4\x90\x80\x80\n"}, {}},
      {"valid multi-byte text is kept", {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"}, {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"a bad line does not spoil the next", {"\xFF" + kPing + "\n" + kPing + "\n"}, {kPing}},
  };
  for (const auto& c : cases) {
    LineFramer framer;
    std::vector<std::string> got;
    // Copies each line, because the view refers to the framer's own buffer.
    for (const auto& read : c.reads) framer.feed(read, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(LineFramer, TrimmingKeepsInnerWhiteSpaceAndWholeCharacters) {
  EXPECT_EQ(trimWhiteSpace("  a b  "), "a b");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\xA8"), "");  // U+2028 alone
  // U+00E9 ends in a byte that is not white space on its own.
  EXPECT_EQ(trimWhiteSpace("\xC3\xA9 "), "\xC3\xA9");
  // U+3042 shares its lead byte E3 with the white space U+3000, so comparing single bytes would
  // not be enough.
  EXPECT_EQ(trimWhiteSpace("\xE3\x81\x82"), "\xE3\x81\x82");
}

}  // namespace
}  // namespace tulm::keylistener
