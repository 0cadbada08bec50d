#include "core/config/yaml_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/yaml_text.h"

namespace qz::core::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

YAML::Node load(const char* text) { return YAML::Load(text); }

TEST(ScalarKindTest, ResolvesPlainAndQuotedScalars) {
  struct Case {
    const char* yaml;
    ScalarKind kind;
  };
  const Case cases[] = {
      {"v: 443", ScalarKind::kInt},        {"v: '443'", ScalarKind::kText},
      {"v: \"443\"", ScalarKind::kText},   {"v: -7", ScalarKind::kInt},
      {"v: 0x1F", ScalarKind::kInt},       {"v: 0o17", ScalarKind::kInt},
      {"v: 1.5", ScalarKind::kFloat},      {"v: .inf", ScalarKind::kFloat},
      {"v: 1e3", ScalarKind::kFloat},      {"v: true", ScalarKind::kBool},
      {"v: False", ScalarKind::kBool},     {"v: yes", ScalarKind::kText},
      {"v: ~", ScalarKind::kNull},         {"v:", ScalarKind::kNull},
      {"v: plain", ScalarKind::kText},     {"v: !!str 12", ScalarKind::kText},
      {"v: 8080-8880", ScalarKind::kText}, {"v: 99999999999999999999", ScalarKind::kFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(scalar_kind(load(c.yaml)["v"]), c.kind);
  }
  EXPECT_EQ(scalar_kind(load("v: [1]")["v"]), std::nullopt);
}

TEST(ScalarKindTest, IntegerTextIsDecimal) {
  EXPECT_EQ(integer_text(load("v: 443")["v"]), "443");
  EXPECT_EQ(integer_text(load("v: -12")["v"]), "-12");
  EXPECT_EQ(integer_text(load("v: 0x1BB")["v"]), "443");
  EXPECT_EQ(integer_text(load("v: '443'")["v"]), std::nullopt);
  EXPECT_EQ(integer_text(load("v: 1.0")["v"]), std::nullopt);
}

TEST(ScalarKindTest, AmbiguousPlainTexts) {
  for (const char* text : {"443", "true", "yes", "off", "null", "~", "", "1.5", "1_000", "0b101",
                           "1:20", ".nan", "-.inf", "<<"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(plain_text_is_ambiguous(text));
  }
  for (const char* text : {"8080-8880", "198.18.0.1/16", "0.0.0.0:1053", "223.5.5.5", "any:53",
                           "tls://223.5.5.5", "fake-ip", "日本"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(plain_text_is_ambiguous(text));
  }
}

TEST(YamlMapTest, KeysMatchOnlyTextKeys) {
  YAML::Node map = load("1: int\n'1': text\ntrue: bool\nname: x\n");
  EXPECT_EQ(yaml_find(map, "1")->Scalar(), "text");
  EXPECT_FALSE(yaml_find(map, "true").has_value());
  EXPECT_TRUE(yaml_has(map, "name"));
  EXPECT_FALSE(yaml_has(map, "missing"));

  YAML::Node only_int = load("1: int\n");
  yaml_set(only_int, "1", text_node("text"));
  EXPECT_THAT(yaml_keys(only_int), ElementsAre("1", "1"));
  EXPECT_EQ(scalar_kind(only_int.begin()->first), ScalarKind::kInt);
}

// Each operation applied to "a: 1, b: 2, c: 3, d: 4"; the resulting key order.
TEST(YamlMapTest, OperationsKeepOrAdjustKeyOrder) {
  struct Case {
    const char* name;
    void (*apply)(YAML::Node&);
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"set existing keeps place",
       [](YAML::Node& m) { yaml_set(m, "b", text_node("x")); },
       {"a", "b", "c", "d"}},
      {"set new appends",
       [](YAML::Node& m) { yaml_set(m, "e", text_node("x")); },
       {"a", "b", "c", "d", "e"}},
      {"ensure mapping replaces in place",
       [](YAML::Node& m) { yaml_ensure_mapping(m, "c"); },
       {"a", "b", "c", "d"}},
      {"ensure sequence appends",
       [](YAML::Node& m) { yaml_ensure_sequence(m, "z"); },
       {"a", "b", "c", "d", "z"}},
      {"remove with fill moves last",
       [](YAML::Node& m) { yaml_remove_with_fill(m, "b"); },
       {"a", "d", "c"}},
      {"remove with fill of last",
       [](YAML::Node& m) { yaml_remove_with_fill(m, "d"); },
       {"a", "b", "c"}},
      {"remove with fill of first",
       [](YAML::Node& m) { yaml_remove_with_fill(m, "a"); },
       {"d", "b", "c"}},
      {"remove in order", [](YAML::Node& m) { yaml_remove_in_order(m, "b"); }, {"a", "c", "d"}},
      {"remove missing",
       [](YAML::Node& m) { yaml_remove_with_fill(m, "x"); },
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node map = load("a: 1\nb: 2\nc: 3\nd: 4\n");
    c.apply(map);
    EXPECT_THAT(yaml_keys(map), ElementsAreArray(c.keys));
  }
}

TEST(YamlMapTest, RemoveWithFillKeepsValues) {
  YAML::Node map = load("a: 1\nb: 2\nc: 3\nd: 4\n");
  std::optional<YAML::Node> removed = yaml_remove_with_fill(map, "b");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->Scalar(), "2");
  EXPECT_EQ(write_yaml(map).value(), "a: 1\nd: 4\nc: 3\n");
}

TEST(YamlMapTest, EnsureKeepsExistingContainers) {
  YAML::Node map = load("m: {x: 1}\ns: [1, 2]\nt: text\n");
  EXPECT_EQ(yaml_ensure_mapping(map, "m").size(), 1u);
  EXPECT_EQ(yaml_ensure_sequence(map, "s").size(), 2u);
  YAML::Node replaced = yaml_ensure_sequence(map, "t");
  replaced.push_back(text_node("added"));
  EXPECT_EQ(write_yaml(map).value(), "m:\n  x: 1\ns:\n  - 1\n  - 2\nt:\n  - added\n");
}

TEST(YamlMapTest, GetStringAndList) {
  YAML::Node map =
      load("a: '  padded  '\nb: '   '\nc: 12\nd: [x, 1, 'y', {k: v}, true]\ne: text\n");
  EXPECT_EQ(yaml_get_string(map, "a"), "padded");
  EXPECT_EQ(yaml_get_string(map, "b"), std::nullopt);
  EXPECT_EQ(yaml_get_string(map, "c"), std::nullopt);
  EXPECT_EQ(yaml_get_string(map, "missing"), std::nullopt);
  EXPECT_THAT(yaml_get_string_list(map, "d"), ElementsAre("x", "y"));
  EXPECT_THAT(yaml_get_string_list(map, "e"), ElementsAre());
  EXPECT_EQ(yaml_count_text_items(map, "d"), 2u);
}

TEST(YamlMapTest, MergeKeysAreResolvedAsTheCoreReadsThem) {
  // Every mapping ends with its own pairs only: the written text, read by a reader that knows
  // no merge keys, holds what the core's reader would have merged.
  struct Case {
    const char* what;
    const char* yaml;
    const char* written;
  };
  const Case cases[] = {
      {"a merged mapping, its own keys winning wherever they stand",
       "b: &b {x: 1, y: 2}\nm: {y: 9, <<: *b, z: 3}\n",
       "b:\n  x: 1\n  y: 2\nm:\n  y: 9\n  x: 1\n  z: 3\n"},
      {"a list of merges, the earlier winning", "m: {<<: [{x: 1}, {x: 2, y: 2}]}\n",
       "m:\n  x: 1\n  y: 2\n"},
      {"the explicit tag", "m: {!!merge <<: {x: 1}, y: 2}\n", "m:\n  x: 1\n  y: 2\n"},
      {"merges inside merges, three levels down", "m: {<<: {<<: {<<: {path: ./config.yaml}}}}\n",
       "m:\n  path: ./config.yaml\n"},
      {"at the top level", "<<: {a: 1}\nb: 2\n", "a: 1\nb: 2\n"},
      {"inside sequences and merged values", "l:\n  - {<<: {v: {<<: {deep: 1}}}}\n",
       "l:\n  - v:\n      deep: 1\n"},
      {"a repeated key keeps its first value", "a: 1\nb: 2\na: 3\n", "a: 1\nb: 2\n"},
      {"a quoted \"<<\" is a text key", "m: {'<<': {x: 1}}\n", "m:\n  \"<<\":\n    x: 1\n"},
      {"a merge of something other than mappings brings nothing", "m: {<<: [1, {x: 1}], y: 2}\n",
       "m:\n  x: 1\n  y: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node root = YAML::Load(c.yaml);
    ASSERT_TRUE(resolve_merge_keys(root, kMaxExpandedDepth).has_value());
    EXPECT_EQ(write_yaml(root).value(), c.written);
  }

  // A merged value belongs to the mapping it was merged into: setting it there leaves the
  // mapping it came from alone, as the core's reader keeps two mappings apart.
  YAML::Node root = YAML::Load("b: &b {path: ./x, url: u}\nm: {<<: *b}\n");
  ASSERT_TRUE(resolve_merge_keys(root, kMaxExpandedDepth).has_value());
  YAML::Node merged = *yaml_find(root, "m");
  yaml_set(merged, "path", text_node("/forced"));
  EXPECT_EQ(write_yaml(root).value(), "b:\n  path: ./x\n  url: u\nm:\n  path: /forced\n  url: u\n");

  // A node built past the bound is refused rather than walked without end.
  YAML::Node deep = YAML::Load("a: {<<: {<<: {<<: {x: 1}}}}\n");
  EXPECT_FALSE(resolve_merge_keys(deep, 2).has_value());
}

}  // namespace
}  // namespace qz::core::config
