/*
 * Checks the loopback rule by a table of addresses and the splitting of host and port by single
 * examples. The table goes through ValidateLoopbackListen, so its malformed rows also check how
 * split errors are wrapped.
 */
#include "cmd/listen.h"

#include <gtest/gtest.h>

namespace tulm::cmd {
namespace {

TEST(ListenTest, LoopbackRule) {
  struct Case {
    std::string address;
    // A prefix is enough, which lets the row for "localhost" leave the wrapped cause open.
    std::string error;  // prefix of the error; "" when accepted
  };
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"127.1.2.3:8080", ""},
      {"[::1]:0", ""},
      {"[::ffff:127.0.0.2]:0", ""},
      {"LOCALHOST:0", ""},
      {"localhost:99999", ""},  // the port is the listener's business
      {"0.0.0.0:8080", "listen address \"0.0.0.0:8080\" must be a loopback address"},
      {"[::]:8080", "listen address \"[::]:8080\" must be a loopback address"},
      {"example.com:80", "listen address \"example.com:80\" must be a loopback address"},
      {"[::ffff:10.0.0.1]:1", "listen address \"[::ffff:10.0.0.1]:1\" must be a loopback address"},
      {"127.0.0.1.5:1", "listen address \"127.0.0.1.5:1\" must be a loopback address"},
      {":8080", "listen address \":8080\" must bind to a loopback host"},
      {"localhost", "invalid listen address \"localhost\": "},
      {"::1:80", "invalid listen address \"::1:80\": address ::1:80: too many colons in address"},
      {"[::1]", "invalid listen address \"[::1]\": address [::1]: missing port in address"},
      {"[::1:80", "invalid listen address \"[::1:80\": address [::1:80: missing ']' in address"},
  };
  for (const Case& tc : cases) {
    Status st = ValidateLoopbackListen(tc.address);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.address << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << tc.address;
      EXPECT_TRUE(st.error().Message().starts_with(tc.error)) << tc.address << ": " << st.error().Message();
    }
  }
}

TEST(ListenTest, SplitHostPort) {
  EXPECT_EQ(SplitHostPort("[::1]:80").value(), (std::pair<std::string, std::string>{"::1", "80"}));
  // An empty port is valid syntax for the splitter.
  EXPECT_EQ(SplitHostPort("h:").value(), (std::pair<std::string, std::string>{"h", ""}));
  EXPECT_EQ(SplitHostPort("[a]b:1").error().Message(), "address [a]b:1: missing port in address");
  // With no leading bracket, a '[' or ']' anywhere is refused, even though the colon would split
  // the text cleanly.
  EXPECT_EQ(SplitHostPort("a[:1").error().Message(), "address a[:1: unexpected '[' in address");
  EXPECT_EQ(SplitHostPort("a]:1").error().Message(), "address a]:1: unexpected ']' in address");
}

}  // namespace
}  // namespace tulm::cmd
