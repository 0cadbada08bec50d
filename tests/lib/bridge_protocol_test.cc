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
