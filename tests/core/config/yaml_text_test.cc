#include "core/config/yaml_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/yaml_map.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::ErrorIs;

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

}  // namespace
}  // namespace qz::core::config
