// The whole setup pipeline (build, seed, document) on a realistic subscription, checked
// against expected files reviewed by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/runtime_config.h"
#include "core/config/selection_seed.h"
#include "core/config/yaml_map.h"
#include "support/json.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::read_file;

// Fixture inputs and hand-checked expected outputs live under the build-configured fixtures
// directory.
const std::filesystem::path kFixtures = std::filesystem::path(QZ_TEST_FIXTURES_DIR) / "config";

// Resumes the search after the inserted text, so a replacement containing the search text is not
// matched again. For example, replacing "/r" with "@" in "a/r/b/r" yields "a@b@".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

TEST(GoldenSubscriptionTest, ServiceBasicWithChainProxyAndCustomRules) {
  qz::testing::ScopedHome home;
  // Clears both variables for the test's scope so the host environment cannot change the generated
  // document.
  qz::testing::ScopedEnv level("ORVANE_MIHOMO_LOG_LEVEL", std::nullopt);
  qz::testing::ScopedEnv probe("QZ_TEST_PROBE_HOST", std::nullopt);

  RuntimeConfigSettings settings;
  settings.mode = "rule";
  settings.controller_addr = "127.0.0.1:49200";
  settings.mixed_port = 7890;
  settings.dns_port = 1053;
  settings.runtime_dir = home.home() / "runtime";
  settings.profile_key = "user@example.com";
  // The rule list repeats one rule and pads another with spaces. The expected fixture fixes how
  // both reach the output.
  settings.custom_rules = CustomRuleConfig::from_record(
      {true, std::nullopt,
       std::vector<std::string>{"DOMAIN-SUFFIX,corp.example,DIRECT",
                                "  IP-CIDR,10.0.0.0/8,DIRECT,no-resolve ",
                                "DOMAIN-SUFFIX,corp.example,DIRECT"},
       std::nullopt});
  // The server includes a scheme and port, so the build must extract the host.
  settings.chain_proxy = ChainProxyConfig::from_record(
      {true, std::string("home"),
       std::vector<DesktopChainProxyEntry>{{"home", "家里", "socks5", "socks5://192.0.2.10:1080",
                                            1080, std::string("me"), std::string("pw")}}});

  Result<std::string> built =
      build_runtime_config(read_file(kFixtures / "service-basic.yaml"), settings);
  ASSERT_TRUE(built.has_value()) << built.error();
  // The old-group key has no counterpart in the expected cache below, so it does not carry
  // through.
  const std::map<std::string, std::string> selected{
      {"手动选择", "日本 · 东京 03"}, {"漏网之鱼", "DIRECT"}, {"旧分组", "x"}};
  const std::string node = "日本 · 东京 03";
  Result<SeededSelection> seeded = seed_selection_cache(selected, node, "rule", *built);
  ASSERT_TRUE(seeded.has_value()) << seeded.error();

  // The runtime directory comes from the temporary home, so it is replaced by a fixed placeholder
  // to keep the fixture independent of the machine.
  const std::string yaml =
      replace_all(seeded->config_yaml, settings.runtime_dir.string(), "@RUNTIME@");
  EXPECT_EQ(yaml, read_file(kFixtures / "service-basic.expected.yaml"));

  SortedJson expected_groups =
      parse_sorted_json(read_file(kFixtures / "service-basic.expected-groups.json")).value();
  // Comparing sorted JSON ignores key order, and the dump prints the actual payload when the check
  // fails.
  EXPECT_EQ(parse_sorted_json(seeded->groups_payload).value(), expected_groups)
      << parse_sorted_json(seeded->groups_payload).value().dump(2);

  // GLOBAL maps to DIRECT here, and the old-group key is absent.
  EXPECT_EQ(seeded->cache, (std::map<std::string, std::string>{{"GLOBAL", "DIRECT"},
                                                               {"Velmordin", "代理模式"},
                                                               {"代理模式", "手动选择"},
                                                               {"手动选择", "日本 · 东京 03"},
                                                               {"漏网之鱼", "代理模式"},
                                                               {"自动选择", "日本 · 东京 03"}}));

  // Seeding the built tree directly, without the text in between, gives the same results.
  Result<SeededSelection> direct = build_seeded_runtime_config(
      read_file(kFixtures / "service-basic.yaml"), settings, selected, node);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  // Every field of the direct path must match the text round trip.
  EXPECT_EQ(direct->config_yaml, seeded->config_yaml);
  EXPECT_EQ(direct->groups_payload, seeded->groups_payload);
  EXPECT_EQ(direct->cache, seeded->cache);

  // A YAML reader sees the kinds the core relies on.
  YAML::Node read_back = YAML::Load(seeded->config_yaml);
  EXPECT_EQ(scalar_kind(read_back["mixed-port"]), ScalarKind::kInt);
  EXPECT_EQ(scalar_kind(read_back["tun"]["mtu"]), ScalarKind::kInt);
  // The second TLS sniff port must be read back as text, unlike the integer ports.
  EXPECT_EQ(scalar_kind(read_back["sniffer"]["sniff"]["TLS"]["ports"][1]), ScalarKind::kText);
  // Index 8 in the built document must be an appended chain wrapper whose port stays an integer.
  EXPECT_EQ(scalar_kind(read_back["proxies"][8]["port"]), ScalarKind::kInt);
}

}  // namespace
}  // namespace qz::core::config
