#include "core/config/yaml_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/yaml_map.h"
#include "support/hostile_yaml.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::ErrorIs;
using qz::testing::IsOk;

TEST(YamlTextTest, WritesKindsSoTheyReadBack) {
  const char* input =
      "quoted_int: '443'\n"
      "int: 443\n"
      "quoted_bool: \"true\"\n"
      "bool: true\n"
      "yes_text: 'yes'\n"
      "null_value: ~\n"
      "empty: ''\n"
      "float_text: '1.5'\n"
      "flow: [1, '2', three]\n"
      "nested: {k: [], m: {}}\n"
      "'123': key quoted\n"
      "plain_yes: yes\n"
      "plain_on: on\n"
      "'on': quoted key\n";
  Result<YAML::Node> root = read_yaml(input);
  ASSERT_TRUE(root.has_value());
  Result<std::string> text = write_yaml(*root);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "quoted_int: \"443\"\n"
            "int: 443\n"
            "quoted_bool: \"true\"\n"
            "bool: true\n"
            "yes_text: \"yes\"\n"
            "null_value: ~\n"
            "empty: \"\"\n"
            "float_text: \"1.5\"\n"
            "flow:\n  - 1\n  - \"2\"\n  - three\n"
            "nested:\n  k: []\n  m: {}\n"
            "\"123\": key quoted\n"
            "plain_yes: yes\n"
            "plain_on: on\n"
            "\"on\": quoted key\n");
  // And the reader sees the same kinds again.
  YAML::Node again = YAML::Load(*text);
  EXPECT_EQ(scalar_kind(again["quoted_int"]), ScalarKind::kText);
  EXPECT_EQ(scalar_kind(again["int"]), ScalarKind::kInt);
  EXPECT_EQ(scalar_kind(again["yes_text"]), ScalarKind::kText);
  EXPECT_EQ(scalar_kind(again["flow"][1]), ScalarKind::kText);
}

TEST(YamlTextTest, WritesTextNodesQuotedWhenAmbiguous) {
  YAML::Node map(YAML::NodeType::Map);
  yaml_set(map, "port", text_node("443"));
  yaml_set(map, "range", text_node("8080-8880"));
  yaml_set(map, "mtu", YAML::Node(1500u));
  yaml_set(map, "on", YAML::Node(false));
  EXPECT_EQ(write_yaml(map).value(), "port: \"443\"\nrange: 8080-8880\nmtu: 1500\n\"on\": false\n");
}

TEST(YamlTextTest, ReaderErrorsCarryThePosition) {
  EXPECT_THAT(read_yaml("a: [1, 2\nb: 3"),
              ErrorIs("end of sequence flow not found at line 2 column 2"));
  Result<YAML::Node> empty = read_yaml("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());
}

TEST(YamlTextTest, RefusesDocumentsWhoseAliasesExpandWithoutBound) {
  // Each refusal comes from the reader's events alone, before any node is built or written.
  const std::string too_large = fmt::format(kExpandedTooLargeError, kMaxExpandedNodes);
  const std::string too_long = fmt::format(kExpandedTooLongError, kMaxDocumentBytes >> 20);
  const std::string too_deep = fmt::format(kExpandedTooDeepError, kMaxExpandedDepth);
  const std::string cycle(kExpandedCycleError);
  const std::map<std::string, std::string> expected = {
      {"7 levels of 10 items", too_large},
      {"20 levels of 2 keys", too_large},
      {"9 levels of 10 items (a billion)", too_large},
      {"4 levels of 1000 keys", too_large},
      {"40 levels of 10 items (past any count)", too_large},
      {"1500 groups sharing 1000 members", too_large},
      {"1000 groups sharing 1000 long names", too_large},
      {"0.7 MB that stands for gigabytes", too_large},
      {"a long text repeated past the text bound", too_long},
      {"a mapping that merges itself", cycle},
      {"a sequence that holds itself", cycle},
      {"a merge cycle through two mappings", cycle},
      {"nesting past the reader's bound through an alias", too_deep},
  };
  const auto documents = qz::testing::hostile_yaml_documents();
  ASSERT_EQ(documents.size(), expected.size());
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.what);
    ASSERT_TRUE(expected.contains(doc.what));
    EXPECT_THAT(read_yaml(doc.text), ErrorIs(expected.at(doc.what)));
  }
}

TEST(YamlTextTest, TheBoundsHoldWithoutAliasesToo) {
  // What a setup writes out and a start reads again has no aliases: a text of that size, or one
  // that writes down as many nodes itself, is refused the same way.
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  std::string many = "l: [";
  for (std::uint64_t i = 0; i <= kMaxExpandedNodes; ++i) many += "0,";
  many += "]\n";
  const Case cases[] = {
      {"a text past the text bound", "a: '" + std::string(kMaxDocumentBytes, 'x') + "'\n",
       fmt::format(kTextTooLargeError, kMaxDocumentBytes >> 20)},
      {"more nodes written down than the bound", many,
       fmt::format(kExpandedTooLargeError, kMaxExpandedNodes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(read_yaml(c.text), ErrorIs(c.error));
  }
}

TEST(YamlTextTest, HonestAliasesAndLargeDocumentsAreRead) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t groups;
    std::size_t members;  // Of the last group, reached through the shared list.
  };
  const Case cases[] = {
      {"50 groups sharing 1000 proxies", qz::testing::shared_list_subscription(1000, 50), 50, 1000},
      {"60 groups sharing 10,000 proxies", qz::testing::shared_list_subscription(10000, 60), 60,
       10000},
      // Below the smallest bound, whatever the document writes down itself.
      {"5 levels of 10 items", qz::testing::alias_bomb(5, 10, false), 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Result<YAML::Node> root = read_yaml(k.text);
    ASSERT_THAT(root, IsOk());
    if (k.groups == 0) {
      EXPECT_THAT(write_yaml(*root), IsOk());
      continue;
    }
    const YAML::Node groups = (*root)["proxy-groups"];
    ASSERT_EQ(groups.size(), k.groups);
    EXPECT_EQ(groups[k.groups - 1]["proxies"].size(), k.members);
  }
}

}  // namespace
}  // namespace qz::core::config
