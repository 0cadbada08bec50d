#include "core/config/proxy_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hostile_yaml.h"
#include "support/json.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

SortedJson document(std::string_view yaml, const SelectionCache& cache = {}) {
  Result<std::string> text = proxy_groups_from_config(yaml, cache);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text ? parse_sorted_json(*text).value() : SortedJson();
}

std::vector<std::string> names(const SortedJson& doc) {
  std::vector<std::string> out;
  for (const SortedJson& group : doc) out.push_back(group["name"]);
  return out;
}

const SortedJson* group(const SortedJson& doc, std::string_view name) {
  for (const SortedJson& g : doc) {
    if (g["name"] == name) return &g;
  }
  return nullptr;
}

TEST(ProxyGroupsTest, Errors) {
  EXPECT_THAT(proxy_groups_from_config("a: [1, 2\nb: 3", {}),
              ErrorIs("解析Mihomo分流组失败：end of sequence flow not found at line 2 column 2"));
  EXPECT_THAT(proxy_groups_from_config("- a\n", {}), ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_THAT(proxy_groups_from_config("", {}), ErrorIs("Mihomo YAML 顶层不是对象"));
}

TEST(ProxyGroupsTest, HostileDocumentsAreRefused) {
  // Each document is read in a child that a missing bound leaves to hang or to exhaust its
  // memory, not the suite.
  for (const auto& doc : qz::testing::hostile_yaml_documents()) {
    SCOPED_TRACE(doc.what);
    const auto outcome = qz::testing::run_bounded([&] {
      const Result<std::string> text = proxy_groups_from_config(doc.text, {});
      return text ? fmt::format("a document of {} bytes", text->size()) : text.error();
    });
    EXPECT_THAT(outcome, Optional(HasSubstr("订阅内容展开后过大")));
  }
  // Honest groups sharing their list through an alias are listed whole.
  const SortedJson doc = document(qz::testing::shared_list_subscription(500, 30));
  const SortedJson* last = group(doc, "G29");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((*last)["all"].size(), 500u);
}

TEST(ProxyGroupsTest, SyntheticGlobalWithoutGroups) {
  const char* yaml =
      "proxies:\n"
      "  - {name: p1, type: ss}\n"
      "  - {name: p2, type: ' vmess '}\n"
      "  - {name: p1, type: trojan}\n"
      "  - {type: ss}\n";
  Result<std::string> text = proxy_groups_from_config(yaml, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[{\"all\":[{\"alive\":true,\"history\":[],\"name\":\"DIRECT\",\"type\":\"\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"p1\",\"type\":\"trojan\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"p2\",\"type\":\"vmess\"}],"
            "\"hidden\":false,\"history\":[],\"name\":\"GLOBAL\",\"now\":\"DIRECT\","
            "\"type\":\"Selector\"}]");
  EXPECT_EQ(document(yaml, {{"GLOBAL", "p2"}})[0]["now"], "p2");
  EXPECT_EQ(document(yaml, {{"GLOBAL", "elsewhere"}})[0]["now"], "DIRECT");
}

TEST(ProxyGroupsTest, GroupOrder) {
  const char* yaml =
      "proxy-groups:\n"
      "  - {name: A, type: select, proxies: [p1]}\n"
      "  - {name: B, type: url-test, proxies: [p1, p2]}\n"
      "  - {name: NoType, proxies: [p1]}\n"
      "  - {name: Odd, type: direct, proxies: [p1]}\n"
      "  - {name: GLOBAL, type: Selector, proxies: [B, NoType, A, DIRECT]}\n"
      "  - {name: C, type: relay}\n"
      "  - {name: A, type: fallback, proxies: [p9]}\n";
  SortedJson doc = document(yaml);
  EXPECT_THAT(names(doc), ElementsAre("GLOBAL", "B", "A", "C"));
  // GLOBAL's members are listed through the by-name index, where the later A wins.
  EXPECT_EQ(doc[2]["type"], "fallback");
  EXPECT_EQ(doc[0]["all"][1]["type"], "");
}

TEST(ProxyGroupsTest, SyntheticGlobalListsGroupsAndProxies) {
  SortedJson doc = document(
      "proxies: [{name: p1, type: ss}, {name: G1, type: ss}]\n"
      "proxy-groups:\n"
      "  - {name: GLOBAL, type: direct, proxies: [p1]}\n"
      "  - {name: G1, type: select, proxies: [p1]}\n"
      "  - {name: G1, type: select, proxies: [p1]}\n"
      "  - {name: X, type: other}\n");
  EXPECT_THAT(names(doc), ElementsAre("GLOBAL", "G1"));
  std::vector<std::string> members;
  for (const SortedJson& m : doc[0]["all"]) members.push_back(m["name"]);
  EXPECT_THAT(members, ElementsAre("DIRECT", "G1", "G1", "p1"));
}

TEST(ProxyGroupsTest, NowRules) {
  const char* yaml =
      "proxies: [{name: p1, type: ss}, {name: p2, type: vmess}]\n"
      "proxy-groups:\n"
      "  - {name: GLOBAL, type: select, proxies: [S1, S2, U1, U2, F1, U3]}\n"
      "  - {name: S1, type: select, proxies: [p1, p2]}\n"
      "  - {name: S2, type: select, proxies: [p1, p2], now: p2}\n"
      "  - {name: U1, type: url-test, proxies: [p1, p2]}\n"
      "  - {name: U2, type: url-test, proxies: [p1, p2]}\n"
      "  - {name: F1, type: fallback, proxies: [p1, p2], now: ' p2 '}\n"
      "  - {name: U3, type: url-test}\n";
  SortedJson doc = document(yaml, {{"S1", "gone"}, {"U2", "p2"}, {"GLOBAL", "S2"}});
  const std::pair<const char*, const char*> expected[] = {
      {"GLOBAL", "S2"}, {"S1", ""},   {"S2", "p2"}, {"U1", "p1"},
      {"U2", "p2"},     {"F1", "p2"}, {"U3", ""}};
  for (const auto& [name, now] : expected) {
    SCOPED_TRACE(name);
    ASSERT_NE(group(doc, name), nullptr);
    EXPECT_EQ((*group(doc, name))["now"], now);
  }
}

TEST(ProxyGroupsTest, GroupAndMemberFields) {
  SortedJson doc = document(
      "proxies: [{name: p1, type: ' ss '}, {name: p2}]\n"
      "proxy-groups:\n"
      "  - {name: A, type: ' url-test ', url: 5, test-url: 'https://t.example/a', testUrl: x,\n"
      "     fixed: p1, icon: 'https://i.example/a.png', hidden: true, proxies: [p1, p2, B, "
      "unknown, DIRECT]}\n"
      "  - {name: B, type: select, hidden: 'true', fixed: '  ', proxies: []}\n");
  EXPECT_EQ(doc[1].dump(),
            "{\"all\":[{\"alive\":true,\"history\":[],\"name\":\"p1\",\"type\":\"ss\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"p2\",\"type\":\"\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"B\",\"type\":\"\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"unknown\",\"type\":\"\"},"
            "{\"alive\":true,\"history\":[],\"name\":\"DIRECT\",\"type\":\"\"}],"
            "\"fixed\":\"p1\",\"hidden\":true,\"history\":[],\"icon\":\"https://i.example/a.png\","
            "\"name\":\"A\",\"now\":\"p1\",\"testUrl\":\"https://t.example/a\","
            "\"type\":\"url-test\"}");
  EXPECT_EQ(doc[2].dump(),
            "{\"all\":[],\"hidden\":false,\"history\":[],\"name\":\"B\",\"now\":\"\","
            "\"type\":\"select\"}");
}

TEST(ProxyGroupHelpersTest, FindContainsAndSelectType) {
  YAML::Node root = YAML::Load(
      "proxy-groups:\n"
      "  - x\n"
      "  - {name: ' G ', type: select, proxies: [a, ' b', 3]}\n"
      "  - {name: G, type: url-test, proxies: [z]}\n");
  ASSERT_TRUE(find_proxy_group(root, "G").has_value());
  EXPECT_EQ((*find_proxy_group(root, "G"))["type"].Scalar(), "select");
  EXPECT_FALSE(find_proxy_group(root, "H").has_value());
  EXPECT_TRUE(group_contains(root, "G", "a"));
  EXPECT_TRUE(group_contains(root, "G", " b"));
  EXPECT_FALSE(group_contains(root, "G", "b"));
  EXPECT_FALSE(group_contains(root, "G", "3"));
  EXPECT_FALSE(group_contains(root, "G", "z"));
  EXPECT_FALSE(find_proxy_group(YAML::Load("proxy-groups: {a: 1}\n"), "a").has_value());
  for (const char* t : {"select", " Selector ", "SELECT"}) EXPECT_TRUE(is_select_type(t)) << t;
  for (const char* t : {"url-test", "", "selects"}) EXPECT_FALSE(is_select_type(t)) << t;
}

}  // namespace
}  // namespace qz::core::config
