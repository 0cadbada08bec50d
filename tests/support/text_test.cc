#include "support/text.h"

#include <gtest/gtest.h>

#include "support/os_error.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/url.h"

namespace qz {
namespace {

using qz::testing::ErrorIs;
using qz::testing::IsOk;

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(trim("\u2003x\u205f"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim("\xff x"), "\xff x");  // Invalid bytes are not white space.
}

TEST(TextTest, CaseChangesTouchAsciiOnly) {
  EXPECT_EQ(ascii_lower("ÄbC"), "Äbc");
  EXPECT_EQ(ascii_upper("äbc"), "äBC");
  EXPECT_TRUE(ascii_iequals("LocalHost", "localhost"));
}

TEST(TextTest, RepairsInvalidUtf8) {
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(utf8_lossy("\xe6\x97"), "\uFFFD");
  EXPECT_EQ(utf8_lossy("中文"), "中文");
  EXPECT_TRUE(is_valid_utf8("中文\uFFFD"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
}

TEST(TextTest, HexRoundTripAcceptsBothCases) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(UrlTest, ParsesWithTheAdapterRules) {
  auto url = parse_url("HTTPS://Example.COM:443/a%20b?x=1+2&y=%E4%B8%AD#f");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query_pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"x", "1 2"}, {"y", "中"}}));
  EXPECT_EQ(url->to_string(), "https://example.com/a%20b?x=1+2&y=%E4%B8%AD#f");

  auto v6 = parse_url("http://[::1]:8080");
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->host_unbracketed(), "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->path, "/");

  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_THAT(mail, IsOk());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->has_host());
}

TEST(UrlTest, ReportsParserMessages) {
  EXPECT_THAT(parse_url("not a url"), ErrorIs("relative URL without a base"));
  EXPECT_THAT(parse_url("/relative/path"), ErrorIs("relative URL without a base"));
  EXPECT_THAT(parse_url("http://"), ErrorIs("empty host"));
  EXPECT_THAT(parse_url("http://host:99999/"), ErrorIs("invalid port number"));
  EXPECT_THAT(parse_url("http://host:12ab/"), ErrorIs("invalid port number"));
  EXPECT_THAT(parse_url("http://[::1/"), ErrorIs("invalid IPv6 address"));
}

TEST(ProcessTest, RunsWithoutAShellAndCapturesBothStreams) {
  auto out = run_process({"/bin/sh", "-c", "printf '%s' \"$0\"; echo err >&2; exit 3", "a b;c"});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->stdout_text, "a b;c");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(exit_code_debug(*out), "Some(3)");

  ProcessOptions feed;
  feed.stdin_data = std::string(200000, 'z');
  auto cat = run_process({"cat"}, feed);
  ASSERT_THAT(cat, IsOk());
  EXPECT_EQ(cat->stdout_text.size(), 200000u);
  EXPECT_TRUE(cat->success());

  auto killed = run_process({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, 9);
  EXPECT_EQ(exit_code_debug(*killed), "None");

  EXPECT_THAT(run_process({"/nonexistent/tool"}),
              ErrorIs("No such file or directory (os error 2)"));
  EXPECT_THAT(run_process({"qz-no-such-tool-on-path"}),
              ErrorIs("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qz
