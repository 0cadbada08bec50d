/*
 * Table-driven checks of redact_core_log_message, which rewrites a log message in six ordered
 * passes (URLs, JSON secret values, key=value secrets, JSON path values, path-like words,
 * e-mail-like words) and then collapses white space. Each case pairs an input with its exact
 * expected output. Some inputs are changed by one pass and then again by a later one, so the order
 * of the passes shapes the expected strings. Two smaller tests pin that invalid UTF-8 passes
 * through and which short strings looks_like_local_path accepts.
 */
#include "core/runtime/core_log_redaction.h"

#include <gtest/gtest.h>

namespace qz::core {
namespace {

// The cases sit beside their edges. "remote.config.json" is matched only in lower case, so the
// upper-case form falls back to [url]. Full-width CJK punctuation ends a URL, and quotes and angle
// brackets around it are kept. Keys such as "postcode", "zip" and "mytoken" stay untouched. An
// unterminated JSON secret value gets a closing quote, while a lone unterminated string passes
// through.
TEST(RedactCoreLogMessageTest, EachPassAndItsEdges) {
  struct Case {
    std::string input;
    std::string output;
  };
  // The last four cases show tabs, newlines and the two multi-byte UTF-8 space characters each
  // collapsing to one space, and an all-blank input trimmed to empty.
  const Case cases[] = {
      // Pass 1: URLs.
      {"fetch https://a.example/api/v1/client/subscribe?token=abc done",
       "fetch [subscription-url] done"},
      {"get https://a.example/link/xyz", "get [subscription-url]"},
      {"get http://a.example/api?TOKEN=1", "get [subscription-url]"},
      {"load https://cdn.example/remote.config.json", "load [remote-config-url]"},
      {"load https://cdn.example/REMOTE.CONFIG.JSON", "load [url]"},
      {"HTTPS://Example.com/x ok", "[url] ok"},
      {"见 https://a.example/p，然后", "见 [url]，然后"},
      {"a https://x/1、b https://x/2。c https://x/3；", "a [url]、b [url]。c [url]；"},
      {"ws://h/socket and wss://h/subscription", "[url] and [subscription-url]"},
      {"(\"http://x/y\") <https://z/w>", "(\"[url]\") <[url]>"},
      {"'http://q/r'", "'[url]'"},
      {"token=https://x/y", "token=[secret]"},  // Pass 1 first, then pass 3.
      // Pass 2: secret values in JSON.
      {"{\"Password\": \"a b c\", \"user\": \"x\"}",
       "{\"Password\":\"[secret]\", \"user\": \"x\"}"},
      {"{\"accessToken\":\"abc\",\"authorName\":\"bob\",\"postcode\":\"123\",\"code\":456}",
       "{\"accessToken\":\"[secret]\",\"authorName\":\"[secret]\",\"postcode\":\"123\","
       "\"code\":\"[secret]\"}"},
      {"{\"secret\":\"a\\\"b\",\"n\":1}", "{\"secret\":\"[secret]\",\"n\":1}"},
      {"{\"out_trade_no\" :\t42}", "{\"out_trade_no\":\"[secret]\"}"},
      {"{\"password\":\"\"}", "{\"password\":\"[secret]\"}"},
      {"{\"password\":\"abc", "{\"password\":\"[secret]\""},
      {"{\"password\":", "{\"password\":"},
      {"\"unterminated", "\"unterminated"},
      {"\"session\" is \"over\"", "\"session\" is \"over\""},
      // Pass 3: key=value words.
      {"code=123 zip=9", "code=[secret] zip=9"},
      {"login token=abc&x=1 Authorization=Bearer", "login token=[secret] Authorization=[secret]"},
      {"Access_Token=xyz gift_card_code==q", "Access_Token=[secret] gift_card_code=[secret]"},
      {"mytoken=abc", "mytoken=abc"},
      // Pass 4: paths in JSON.
      {"{\"configPath\": \"/Users/me/a.yaml\"}", "{\"configPath\":\"[local-path]\"}"},
      {"{\"HomeDir\":\"relative\",\"name\":\"n\"}",
       "{\"HomeDir\":\"[local-path]\",\"name\":\"n\"}"},
      // Pass 5: path-like words.
      {"run /usr/local/bin/core with ~/x and C:\\dir",
       "run [local-path] with [local-path] and "
       "[local-path]"},
      {"file=/tmp/a dir=\"/tmp/b\" \\\\server\\share",
       "file=[local-path] dir=[local-path] "
       "[local-path]"},
      {"x=~y ~x a=b", "x=~y ~x a=b"},
      // Pass 6: e-mail-like words.
      {"mail a@b.co now", "mail [email] now"},
      {"\"a@b.co\" ok", "[email] ok"},
      {"x a@b. y @b.co z a@b", "x a@b. y @b.co z a@b"},
      // White space.
      {"a\tb\n\nc", "a b c"},
      {"a\xE3\x80\x80"
       "b\xC2\xA0"
       "c",
       "a b c"},
      {"", ""},
      {"  \t\n ", ""},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the input to any failure, so the failing row of the table can be
    // found.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_core_log_message(c.input), c.output);
  }
}

TEST(RedactCoreLogMessageTest, InvalidUtf8PassesThrough) {
  // The stray 0xFF byte and the truncated two-byte lead 0xC3 come back byte for byte, and the
  // space between them is kept.
  EXPECT_EQ(redact_core_log_message("a\xFF b\xC3"), "a\xFF b\xC3");
}

// The accepted forms are an absolute Unix path, a home-relative path, a UNC prefix and a bare
// drive letter. A lone tilde, a lone colon and a relative path containing a slash are rejected.
TEST(LooksLikeLocalPathTest, Forms) {
  EXPECT_TRUE(looks_like_local_path("/a"));
  EXPECT_TRUE(looks_like_local_path("~/a"));
  EXPECT_TRUE(looks_like_local_path("\\\\h"));
  EXPECT_TRUE(looks_like_local_path("D:"));
  EXPECT_FALSE(looks_like_local_path("~"));
  EXPECT_FALSE(looks_like_local_path(":"));
  EXPECT_FALSE(looks_like_local_path("a/b"));
}

}  // namespace
}  // namespace qz::core
