#include "core/config/selection_seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/yaml_map.h"
#include "support/json.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Map = std::map<std::string, std::string>;

// The groups a subscription of the service generates.
constexpr const char* kServiceGroups =
    "proxies:\n"
    "  - {name: n1, type: ss, server: 198.51.100.1}\n"
    "  - {name: n2, type: vmess, server: 198.51.100.2}\n"
    "  - {name: '剩余流量：1 GB', type: ss, server: 198.51.100.3}\n"
    "proxy-groups:\n"
    "  - {name: Velmordin, type: select, proxies: [代理模式, DIRECT]}\n"
    "  - {name: 代理模式, type: select, proxies: [自动选择, 手动选择, DIRECT]}\n"
    "  - {name: 自动选择, type: url-test, proxies: [n1, n2]}\n"
    "  - {name: 手动选择, type: select, proxies: ['剩余流量：1 GB', n1, n2]}\n"
    "  - {name: 漏网之鱼, type: select, proxies: [代理模式, DIRECT, REJECT]}\n";

SelectionCache seed(std::string_view yaml, std::optional<Map> selected = std::nullopt,
                    std::optional<std::string> node = std::nullopt,
                    std::string_view mode = "rule") {
  Result<SeededSelection> result = seed_selection_cache(selected, node, mode, yaml);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? result->cache : SelectionCache();
}

TEST(CollectTrimmedSelectionTest, DropsBlanksAndTrims) {
  EXPECT_THAT(collect_trimmed_selection(Map{{" g ", " p "}, {"  ", "x"}, {"a", "\t"}}),
              ElementsAre(Pair("g", "p")));
  EXPECT_THAT(collect_trimmed_selection(std::nullopt), IsEmpty());
}

TEST(PruneTest, RemovesStaleEntriesAndLogs) {
  YAML::Node root = YAML::Load(kServiceGroups);
  SelectionCache cache{{"gone", "x"},
                       {"手动选择", "n9"},
                       {"自动选择", "n2"},
                       {"GLOBAL", "any"},
                       {"代理模式", "DIRECT"}};
  log::Capture capture;
  prune_cached_proxy_selections(cache, root);
  EXPECT_THAT(cache, UnorderedElementsAre(Pair("自动选择", "n2"), Pair("GLOBAL", "any"),
                                          Pair("代理模式", "DIRECT")));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "orvane_client_react_lib::core::desktop");
  EXPECT_EQ(capture.records()[0].message, "macOS核心清理过期分流选择缓存 removed=2 remaining=3");

  log::Capture quiet;
  prune_cached_proxy_selections(cache, root);
  EXPECT_THAT(quiet.records(), IsEmpty());
}

TEST(SeedSelectionTest, CatchAllAndModeGroups) {
  // The catch-all group ends on the proxy-mode group whatever the page chose.
  EXPECT_EQ(seed(kServiceGroups, Map{{"漏网之鱼", "DIRECT"}})["漏网之鱼"], "代理模式");
  EXPECT_EQ(seed(kServiceGroups, Map{{"Velmordin", "DIRECT"}})["Velmordin"], "代理模式");

  struct Case {
    const char* name;
    const char* groups;  // The proxy-mode group's members.
    std::optional<std::string> cached;
    std::optional<std::string> node;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"node given", "[自动选择, 手动选择, DIRECT]", "自动选择", "n1", "手动选择"},
      {"listed choice kept", "[自动选择, 手动选择, DIRECT]", "手动选择", std::nullopt, "手动选择"},
      {"DIRECT replaced", "[自动选择, 手动选择, DIRECT]", "DIRECT", std::nullopt, "自动选择"},
      {"DIRECT replaced by manual", "[手动选择, DIRECT]", " direct ", std::nullopt, "手动选择"},
      {"pseudo-node replaced", "['剩余流量：1 GB', 手动选择]", "剩余流量：1 GB", std::nullopt,
       "手动选择"},
      {"no candidate listed", "[DIRECT, n1]", "DIRECT", std::nullopt, "DIRECT"},
      {"no choice, first candidate", "[DIRECT, 自动选择]", std::nullopt, std::nullopt, "自动选择"},
      {"node listed directly", "[n1, n2, DIRECT]", std::nullopt, " n2 ", "n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = std::string(
                           "proxies: [{name: n1, type: ss}, {name: n2, type: ss}, "
                           "{name: '剩余流量：1 GB', type: ss}, {name: ' direct ', type: ss}]\n"
                           "proxy-groups:\n"
                           "  - {name: 自动选择, type: url-test, proxies: [n1, n2]}\n"
                           "  - {name: 手动选择, type: select, proxies: [n1, n2]}\n"
                           "  - {name: 代理模式, type: select, proxies: ") +
                       c.groups + "}\n";
    // " direct " stays listed only where the case lists it.
    std::optional<Map> selected;
    if (c.cached) selected = Map{{"代理模式", *c.cached}};
    SelectionCache cache = seed(yaml, selected, c.node);
    auto found = cache.find("代理模式");
    EXPECT_EQ(found == cache.end() ? std::nullopt : std::optional(found->second), c.expected);
  }
}

TEST(SeedSelectionTest, PickedNode) {
  SelectionCache cache = seed(kServiceGroups, std::nullopt, std::string(" n2 "));
  EXPECT_THAT(cache,
              UnorderedElementsAre(Pair("手动选择", "n2"), Pair("自动选择", "n2"),
                                   Pair("代理模式", "手动选择"), Pair("Velmordin", "代理模式"),
                                   Pair("漏网之鱼", "代理模式"), Pair("GLOBAL", "DIRECT")));
  // A node the groups do not list changes nothing in them.
  SelectionCache other = seed(kServiceGroups, std::nullopt, std::string("n9"));
  EXPECT_FALSE(other.contains("手动选择"));
  EXPECT_FALSE(other.contains("自动选择"));
}

TEST(SeedSelectionTest, GlobalByMode) {
  struct Case {
    const char* name;
    const char* global;  // The GLOBAL group, or "" for none.
    std::string_view mode;
    std::optional<std::string> cached;
    std::optional<std::string> node;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"rule, no group", "", "rule", std::nullopt, std::nullopt, "DIRECT"},
      {"rule, no group, cached", "", "rule", "n1", std::nullopt, "n1"},
      {"global, no group", "", "global", std::nullopt, "n1", std::nullopt},
      {"not a select group", "{name: GLOBAL, type: url-test, proxies: [n1, DIRECT]}", "rule",
       std::nullopt, std::nullopt, std::nullopt},
      {"rule, cached listed", "{name: GLOBAL, type: select, proxies: [n1, DIRECT]}", "rule", "n1",
       std::nullopt, "n1"},
      {"rule, chain name cached",
       "{name: GLOBAL, type: select, proxies: ['Orvane链式原始::n1', DIRECT]}", "rule",
       "Orvane链式原始::n1", std::nullopt, "DIRECT"},
      {"rule, no DIRECT", "{name: GLOBAL, type: select, proxies: [n1, n2]}", "rule", std::nullopt,
       std::nullopt, std::nullopt},
      {"global, only proxies", "{name: GLOBAL, type: select, proxies: [n1, n2]}", "global",
       std::nullopt, "n2", "n2"},
      {"global, DIRECT beats the node", "{name: GLOBAL, type: select, proxies: [n1, DIRECT, n2]}",
       "global", std::nullopt, "n2", "DIRECT"},
      {"global, mode group", "{name: GLOBAL, type: select, proxies: [n1, 手动选择, 代理模式]}",
       "global", std::nullopt, "n2", "代理模式"},
      {"global, cached kept", "{name: GLOBAL, type: select, proxies: [n1, DIRECT, n2]}", "global",
       "n2", std::nullopt, "n2"},
      {"global, chain names skipped",
       "{name: GLOBAL, type: select, proxies: ['Orvane链式原始::n1', Orvane链式代理, n2]}",
       "global", "Orvane链式原始::n1", "Orvane链式代理", "n2"},
      {"global, capital G is rule", "{name: GLOBAL, type: select, proxies: [n1, DIRECT]}", "Global",
       std::nullopt, "n1", "DIRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = "proxies: [{name: n1, type: ss}, {name: n2, type: ss}]\nproxy-groups:\n";
    if (*c.global != '\0') yaml += std::string("  - ") + c.global + "\n";
    yaml += "  - {name: other, type: select, proxies: [n1]}\n";
    std::optional<Map> selected;
    if (c.cached) selected = Map{{"GLOBAL", *c.cached}};
    SelectionCache cache = seed(yaml, selected, c.node, c.mode);
    auto found = cache.find("GLOBAL");
    EXPECT_EQ(found == cache.end() ? std::nullopt : std::optional(found->second), c.expected);
  }
}

TEST(SeedSelectionTest, WritesChoicesIntoGroupsAndTheDocument) {
  const char* yaml =
      "proxies: [{name: n1, type: ss}, {name: n2, type: ss}]\n"
      "proxy-groups:\n"
      "  - {name: GLOBAL, type: select, proxies: ['Orvane链式原始::n1', n2]}\n"
      "  - {name: 手动选择, type: select, proxies: [n1, n2], now: n1}\n"
      "  - {name: 443, type: select, proxies: ['443']}\n"
      "  - {name: '443', type: select, proxies: ['443']}\n";
  Result<SeededSelection> seeded = seed_selection_cache(
      Map{{"GLOBAL", "Orvane链式原始::n1"}, {"手动选择", "n2"}, {"443", "443"}}, std::nullopt,
      "rule", yaml);
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  // The generated chain name stays cached (no DIRECT to replace it) but is never written.
  EXPECT_EQ(seeded->cache.at("GLOBAL"), "Orvane链式原始::n1");
  YAML::Node out = YAML::Load(seeded->config_yaml);
  EXPECT_FALSE(out["proxy-groups"][0]["now"].IsDefined());
  EXPECT_EQ(out["proxy-groups"][1]["now"].Scalar(), "n2");
  EXPECT_FALSE(out["proxy-groups"][2]["now"].IsDefined());  // Its name is an integer.
  EXPECT_EQ(out["proxy-groups"][3]["now"].Scalar(), "443");
  EXPECT_EQ(scalar_kind(out["proxy-groups"][3]["now"]), ScalarKind::kText);

  SortedJson doc = parse_sorted_json(seeded->groups_payload).value();
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["name"], "GLOBAL");
  // The document shows a listed cached choice as it is, even a generated one.
  EXPECT_EQ(doc[0]["now"], "Orvane链式原始::n1");
  EXPECT_EQ(doc[1]["now"], "n2");
  EXPECT_EQ(doc[2]["now"], "443");
}

TEST(SeedSelectionTest, Errors) {
  EXPECT_THAT(seed_selection_cache(std::nullopt, std::nullopt, "rule", "a: [1, 2\nb: 3"),
              ErrorIs("解析Mihomo YAML失败：end of sequence flow not found at line 2 column 2"));
  EXPECT_THAT(seed_selection_cache(std::nullopt, std::nullopt, "rule", "- a\n"),
              ErrorIs("Mihomo YAML 顶层不是对象"));
}

}  // namespace
}  // namespace qz::core::config
