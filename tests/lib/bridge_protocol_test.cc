#include "lib/bridge_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qz {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(BridgeProtocolTest, ReadsACallThatCarriesTheToken) {
  auto call = parse_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","command":"core_nodes","args":{"a":1}})",
      kToken);
  ASSERT_THAT(call, testing::IsOk());
  EXPECT_EQ(call->command, "core_nodes");
  EXPECT_EQ(call->args, Json({{"a", 1}}));
  auto bare = parse_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","command":"core_nodes"})", kToken);
  ASSERT_THAT(bare, testing::IsOk());
  EXPECT_EQ(bare->args, Json::object());
}

// A lone surrogate escape, as a page's JSON makes of half a pair, is taken as U+FFFD and the
// call goes through; whole pairs, escaped backslashes and text outside strings stay.
TEST(BridgeProtocolTest, TakesALoneSurrogateAsTheReplacementCharacter) {
  struct Case {
    std::string message;  // The "message" argument as the page's JSON writes it.
    std::string read;     // What the call carries.
  };
  const Case cases[] = {
      {R"(a\ud83d)", "a\xEF\xBF\xBD"},                     // A high one at the end.
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},                     // A high one before a character.
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // Low, then high: two.
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // A lone one, a pair.
      {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},              // Followed by no low one.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},              // A pair stays a pair.
      {R"(\\ud83d)", "\\ud83d"},                            // An escaped backslash, no escape.
  };
  for (const Case& c : cases) {
    const std::string text = R"({"token":"0123456789abcdef0123456789abcdef","command":"plugin:log|log",)"
                             R"("args":{"level":3,"message":")" +
                             c.message + R"("}})";
    auto call = parse_bridge_message(text, kToken);
    ASSERT_THAT(call, testing::IsOk()) << c.message;
    EXPECT_EQ(call->command, "plugin:log|log") << c.message;
    EXPECT_EQ(call->args["message"], c.read) << c.message;
  }
}

TEST(BridgeProtocolTest, ReadsTheNewWindowRequestOfThePage) {
  auto call = parse_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","window":"https://example.com/a"})", kToken);
  ASSERT_THAT(call, testing::IsOk());
  EXPECT_EQ(call->new_window, "https://example.com/a");
  EXPECT_THAT(parse_bridge_message(R"({"window":"https://example.com/a"})", kToken),
              testing::ErrorContains("token"));
  EXPECT_THAT(
      parse_bridge_message(R"({"token":"0123456789abcdef0123456789abcdef","window":1})", kToken),
      testing::ErrorContains("names no window"));
  auto command = parse_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","command":"core_nodes"})", kToken);
  ASSERT_THAT(command, testing::IsOk());
  EXPECT_EQ(command->new_window, std::nullopt);
}

TEST(BridgeProtocolTest, RefusesMessagesWithoutTheToken) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"core_nodes", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"command":"core_nodes"})", "token"},
      {R"({"token":"","command":"core_nodes"})", "token"},
      {R"({"token":"0123456789ABCDEF0123456789ABCDEF","command":"core_nodes"})", "token"},
      {R"({"token":7,"command":"core_nodes"})", "token"},
      {R"({"token":"0123456789abcdef0123456789abcdef"})", "names no command"},
      {R"({"token":"0123456789abcdef0123456789abcdef","command":3})", "names no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_bridge_message(c.text, kToken), testing::ErrorContains(c.error));
  }
}

// A message is refused unread when it is too large, when the token is not at its head, or when
// it nests too deeply; its command is read for the log only from a small, shallow one.
TEST(BridgeProtocolTest, RefusesOversizedDeepAndMisplacedTokenMessagesUnread) {
  const std::string head = R"({"token":"0123456789abcdef0123456789abcdef","command":"c","args":)";
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    std::string error;  // Empty: read.
  };
  const std::vector<Case> cases = {
      {head + nested(kMaxBridgeMessageDepth - 1) + "}", ""},
      {head + nested(kMaxBridgeMessageDepth) + "}", "nested too deeply"},
      {head + "[\"" + std::string(5000, '[') + "\"]}", ""},  // Brackets inside a string.
      {std::string(8000000, '['), "not a JSON object"},
      {R"({"command":"c","token":"0123456789abcdef0123456789abcdef"})", "token"},
      {R"({ "token":"0123456789abcdef0123456789abcdef","command":"c"})", "token"},
      {head + "\"" + std::string(kMaxBridgeMessageBytes, 'a') + "\"}", "too large"},
  };
  for (const Case& c : cases) {
    auto call = parse_bridge_message(c.text, kToken);
    if (c.error.empty()) {
      EXPECT_THAT(call, testing::IsOk()) << c.text.substr(0, 120);
    } else {
      EXPECT_THAT(call, testing::ErrorContains(c.error)) << c.text.substr(0, 120);
    }
  }
  EXPECT_EQ(refused_message_command(R"({"command":"core_nodes"})"), "core_nodes");
  EXPECT_EQ(refused_message_command(std::string(8000000, '[')), "?");
  EXPECT_EQ(refused_message_command(R"({"command":"x","a":)" + nested(kMaxBridgeMessageDepth + 1) +
                                    "}"),
            "?");
}

TEST(BridgeProtocolTest, KnowsTheOwnPageOrigin) {
  EXPECT_TRUE(is_own_page_uri("qz://localhost/index.html"));
  EXPECT_TRUE(is_own_page_uri("qz://localhost"));
  EXPECT_FALSE(is_own_page_uri("qz://localhost.evil/index.html"));
  EXPECT_FALSE(is_own_page_uri("qz://other/index.html"));
  EXPECT_FALSE(is_own_page_uri("http://localhost/index.html"));
  EXPECT_FALSE(is_own_page_uri("about:blank"));
}

TEST(BridgeProtocolTest, WritesRepliesAndDeliveries) {
  EXPECT_EQ(bridge_reply(commands::CommandAnswer(Json{{"x", 1}})),
            R"({"ok":true,"value":{"x":1}})");
  EXPECT_EQ(bridge_reply(commands::CommandAnswer(fail(std::string("Command x not found")))),
            R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(bridge_delivery_script("a/b", {3, 4}, Json{{"p", "\"q\""}}),
            R"(window.__QZ_DELIVER__ && window.__QZ_DELIVER__("a/b", [3,4], {"p":"\"q\""});)");
}

TEST(BridgeProtocolTest, TheScriptCarriesTheTokenAndGuardsItsOrigin) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  const std::string script = bridge_script(token);
  EXPECT_THAT(script, HasSubstr("const token = \"" + token + "\";"));
  EXPECT_THAT(script, HasSubstr(R"(location.protocol !== "qz:")"));
  EXPECT_THAT(script, HasSubstr("window.top !== window"));
}

}  // namespace
}  // namespace qz
