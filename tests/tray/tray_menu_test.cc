#include "tray/tray_menu.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>

#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "tray/fake_tray_icon.h"

namespace qz::tray {
namespace {

// One line per group: "name=label|label*|..." with "*" after the checked proxy.
std::string render(const std::vector<TrayProxyGroup>& groups) {
  std::string out;
  for (const TrayProxyGroup& group : groups) {
    if (!out.empty()) out += "; ";
    out += group.name + "=";
    for (std::size_t i = 0; i < group.proxies.size(); ++i) {
      if (i > 0) out += "|";
      out += group.proxies[i].label + (group.proxies[i].checked ? "*" : "");
    }
  }
  return out;
}

std::string group_json(std::string_view name, int members, std::string_view type = "Selector") {
  Json group = {{"name", name}, {"type", type}, {"now", "m0"}, {"all", Json::array()}};
  for (int i = 0; i < members; ++i) group["all"].push_back({{"name", fmt::format("m{}", i)}});
  return group.dump();
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseTrayProxyGroupsTest, KeepsTheGroupsTheTrayShows) {
  const std::string name48 = repeat("节", 48);
  const std::string name49 = repeat("a", 40) + repeat("é", 9);
  struct Case {
    std::string what;
    std::string document;
    std::string expected;
  };
  const Case cases[] = {
      {"type compared lower-cased",
       R"([{"name":"GLOBAL","type":"Selector","now":"b","all":[{"name":"a"},{"name":"b"}]}])",
       "GLOBAL=a|b*"},
      {"urltest without the hyphen is not shown",
       R"([{"name":"A","type":"urltest","all":["a"]},{"name":"B","type":"URL-Test","all":["b"]}])",
       "B=b"},
      {"every shown type",
       R"([{"name":"s","type":"select","all":["1"]},{"name":"f","type":"Fallback","all":["2"]},
           {"name":"l","type":"LOAD-BALANCE","all":["3"]},{"name":"r","type":"relay","all":["4"]},
           {"name":"d","type":"direct","all":["5"]},{"name":"t","type":" select","all":["6"]}])",
       "s=1; f=2; l=3; r=4"},
      {"names and members trimmed, the choice matched trimmed",
       R"([{"name":" Proxy ","type":"select","now":"x","all":[" x ",{"name":"\ty\n"}]}])",
       "Proxy=x*|y"},
      {"the choice must match exactly",
       R"([{"name":"G","type":"select","now":"X","all":["x"," X"]}])", "G=x|X*"},
      {"numbers and nameless objects skipped",
       R"([{"name":"G","type":"select","all":[1,{"type":"ss"},{"name":2},null,"ok",{"name":" "}]},
           {"name":"H","type":"select","all":[7,{"name":null},[]]}])",
       "G=ok"},
      {"hidden true hides, the text true does not",
       R"([{"name":"A","type":"select","hidden":true,"all":["a"]},
           {"name":"B","type":"select","hidden":"true","all":["b"]},
           {"name":"C","type":"select","hidden":false,"all":["c"]}])",
       "B=b; C=c"},
      {"dns, reject and direct never shown",
       R"([{"name":" DNS ","type":"select","all":["a"]},{"name":"Reject","type":"select","all":["a"]},
           {"name":"direct","type":"select","all":["a"]},{"name":"directs","type":"select","all":["a"]}])",
       "directs=a"},
      {"groups that cannot be read are skipped",
       R"([1,"G",null,{"type":"select","all":["a"]},{"name":"  ","type":"select","all":["a"]},
           {"name":"N","all":["a"]},{"name":"T","type":5,"all":["a"]},{"name":"A","type":"select"},
           {"name":"B","type":"select","all":{"name":"a"}},{"name":"C","type":"select","all":[]},
           {"name":"ok","type":"select","now":3,"all":["a"]}])",
       "ok=a"},
      {"a key given twice counts with its last value",
       R"([{"name":"x","type":"urltest","type":"select","all":["a"],"all":["b",{"name":1,"name":"c"}],
            "hidden":true,"hidden":0,"now":"b","now":5,"name":"G"}])",
       "G=b|c"},
      {"a member whose name is not a text after all",
       R"([{"name":"G","type":"select","all":[{"name":"a","name":{}},"b"],"now":"b"}])", "G=b*"},
      {"not JSON", R"([{"name":"G","type":"select","all":["a"]})", ""},
      {"trailing text", R"([{"name":"G","type":"select","all":["a"]}] x)", ""},
      {"invalid UTF-8", "[{\"name\":\"G\",\"type\":\"select\",\"all\":[\"\xff\"]}]", ""},
      {"not an array", R"({"name":"G","type":"select","all":["a"]})", ""},
      {"empty text", "", ""},
      {"null", "null", ""},
      {"48 characters shown whole, 49 cut to 47 and an ellipsis",
       Json::array({Json{{"name", "G"}, {"type", "select"}, {"all", {name48, name49}}}}).dump(),
       "G=" + name48 + "|" + repeat("a", 40) + repeat("é", 7) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(parse_tray_proxy_groups(c.document)), c.expected);
  }
}

TEST(ParseTrayProxyGroupsTest, ACutLabelKeepsTheWholeNameForTheId) {
  const std::string long_name = repeat("x", 60);
  const auto groups = parse_tray_proxy_groups(
      Json::array(
          {Json{{"name", "G"}, {"type", "select"}, {"now", long_name}, {"all", {long_name}}}})
          .dump());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].proxies[0],
            (TrayProxyItem{long_name, repeat("x", 47) + "…", /*checked=*/true}));
}

TEST(ParseTrayProxyGroupsTest, FortyProxiesAtMostAndEveryGroupBeforeTheLimit) {
  std::string document = "[";
  for (int g = 0; g < 7; ++g) document += (g ? "," : "") + group_json(fmt::format("g{}", g), 41);
  document += "]";
  const auto all = parse_tray_proxy_groups(document);
  ASSERT_EQ(all.size(), 7u);
  for (const TrayProxyGroup& group : all) {
    ASSERT_EQ(group.proxies.size(), 40u);
    EXPECT_EQ(group.proxies.back().name, "m39");
    EXPECT_TRUE(group.proxies.front().checked);
  }
  EXPECT_EQ(parse_tray_proxy_groups(document, 6).size(), 6u);
}

TEST(ProxyMenuIdTest, EncodesBothNamesInUpperCaseHex) {
  EXPECT_EQ(encode_hex_upper("abc"), "616263");
  EXPECT_EQ(encode_hex_upper("节点"), "E88A82E782B9");
  EXPECT_EQ(encode_hex_upper(std::string("\x00\xff", 2)), "00FF");
  EXPECT_EQ(proxy_menu_id("abc", "节点"), "proxy::616263::E88A82E782B9");
  EXPECT_EQ(proxy_menu_id("", ""), "proxy::::");
}

TEST(ProxyMenuIdTest, DecodesOnlyWholeBytesOfValidUtf8) {
  struct Case {
    std::string_view hex;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"616263", "abc"},     {"e88a82E782b9", "节点"}, {"", ""},
      {"616", std::nullopt}, {"6G", std::nullopt},     {"61 2", std::nullopt},
      {"C3", std::nullopt},  {"FF", std::nullopt},     {"E88A", std::nullopt},
      {"+1", std::nullopt},  {"0x61", std::nullopt},   {"EDA080", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(decode_hex_name(c.hex), c.text);
  }
}

TEST(ProxyMenuIdTest, ParsesOnlyProxyIdsThatDecode) {
  struct Case {
    std::string_view id;
    std::optional<std::pair<std::string, std::string>> names;
  };
  const Case cases[] = {
      {"proxy::616263::E88A82E782B9", std::pair<std::string, std::string>{"abc", "节点"}},
      {"proxy::::61", std::pair<std::string, std::string>{"", "a"}},
      {"proxy::61", std::nullopt},
      {"proxy::61:62", std::nullopt},
      {"proxy::6::62", std::nullopt},
      {"proxy::61::6Z", std::nullopt},
      {"proxy::61::62::63", std::nullopt},
      {"Proxy::61::62", std::nullopt},
      {"proxy-empty", std::nullopt},
      {"quit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto target = parse_proxy_menu_id(c.id);
    ASSERT_EQ(target.has_value(), c.names.has_value());
    if (target) {
      EXPECT_EQ(std::pair(target->group, target->proxy), *c.names);
    }
  }
}

MenuItem text_item(std::string_view id, std::string_view text) {
  return MenuItem{MenuItemKind::kItem, std::string(id), std::string(text)};
}

TEST(BuildTrayMenuTest, HasTheFixedItemsAroundTheGroupsSubmenu) {
  const TrayMenu menu = build_tray_menu(
      std::vector<TrayProxyGroup>{{" Proxy", {{"a", "a", false}, {"节点", "节点", true}}}});
  MenuItem group{MenuItemKind::kSubmenu, "", " Proxy"};
  group.items.push_back({MenuItemKind::kCheckItem, "proxy::2050726F7879::61", "a"});
  group.items.push_back(
      {MenuItemKind::kCheckItem, "proxy::2050726F7879::E88A82E782B9", "节点", true, true});
  MenuItem groups{MenuItemKind::kSubmenu, "", "节点选择"};
  groups.items.push_back(group);
  const MenuItem sep{MenuItemKind::kSeparator};
  const TrayMenu expected{{text_item("toggle-window", "显示/隐藏窗口"), sep, groups, sep,
                           text_item("open-app-data-dir", "打开应用数据目录"),
                           text_item("open-log-dir", "打开日志目录"), sep,
                           text_item("restart", "重启应用"), text_item("quit", "退出")}};
  EXPECT_EQ(menu, expected);
}

TEST(BuildTrayMenuTest, NoGroupsGiveOneDisabledItem) {
  const MenuItem submenu = build_proxy_groups_menu({});
  EXPECT_EQ(submenu.text, "节点选择");
  ASSERT_EQ(submenu.items.size(), 1u);
  EXPECT_EQ(submenu.items[0], (MenuItem{MenuItemKind::kItem, "proxy-empty", "节点列表未就绪",
                                        /*enabled=*/false}));
}

std::string seven_groups() {
  std::string document = "[";
  for (int g = 0; g < 7; ++g) document += (g ? "," : "") + group_json(fmt::format("g{}", g), 2);
  return document + "]";
}

TEST(TrayProxyGroupsTest, ReadsTheFirstSixGroupsOfTheState) {
  core::SharedCoreState state(core::DesktopCoreState::make_default());
  EXPECT_EQ(tray_proxy_groups(state), std::vector<TrayProxyGroup>());
  state.lock()->groups_payload = seven_groups();
  const auto groups = tray_proxy_groups(state);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 6u);
  EXPECT_EQ(groups->back().name, "g5");
  EXPECT_EQ(build_tray_menu(state).items[2].items.size(), 6u);
}

TEST(TrayProxyGroupsTest, AHeldLockGivesNothingAndAnEmptyMenu) {
  core::SharedCoreState state(core::DesktopCoreState::make_default());
  state.lock()->groups_payload = seven_groups();
  auto held = state.lock();
  EXPECT_EQ(tray_proxy_groups(state), std::nullopt);
  const TrayMenu menu = build_tray_menu(state);
  ASSERT_EQ(menu.items[2].items.size(), 1u);
  EXPECT_EQ(menu.items[2].items[0].id, "proxy-empty");
  EXPECT_EQ(menu.items[2].items[0].text, "节点列表未就绪");
}

// The group titles of the menu's "节点选择" submenu.
std::vector<std::string> group_titles(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.items[2].items) out.push_back(item.text);
  return out;
}

TEST(RefreshTrayMenuTest, ABusyStateKeepsTheMenuTheIconShows) {
  core::SharedCoreState state(core::DesktopCoreState::make_default());
  FakeTrayIcon icon;
  // At start-up the lock is busy: the first menu has no groups.
  {
    auto held = state.lock();
    icon.show(build_tray_menu(state));
  }
  EXPECT_EQ(group_titles(icon.menus().back()), std::vector<std::string>{"节点列表未就绪"});

  state.lock()->groups_payload = seven_groups();
  EXPECT_EQ(refresh_tray_menu(state, &icon), RefreshOutcome::kReplaced);
  ASSERT_EQ(icon.menus().size(), 2u);
  EXPECT_EQ(group_titles(icon.menus().back()),
            (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4", "g5"}));

  {
    auto held = state.lock();
    held->groups_payload = "[" + group_json("later", 1) + "]";
    EXPECT_EQ(refresh_tray_menu(state, &icon), RefreshOutcome::kKept);
  }
  EXPECT_EQ(icon.menus().size(), 2u);

  // Once the lock is free the next refresh shows the change, with a later revision.
  EXPECT_EQ(refresh_tray_menu(state, &icon), RefreshOutcome::kReplaced);
  ASSERT_EQ(icon.menus().size(), 3u);
  EXPECT_EQ(group_titles(icon.menus().back()), std::vector<std::string>{"later"});
  const auto revisions = icon.revisions();
  EXPECT_EQ(revisions[0], 0u);
  EXPECT_LT(revisions[0], revisions[1]);
  EXPECT_LT(revisions[1], revisions[2]);
  EXPECT_EQ(refresh_tray_menu(state, nullptr), RefreshOutcome::kNoIcon);
}

TEST(RefreshTrayMenuTest, ARefusedMenuIsLogged) {
  core::SharedCoreState state(core::DesktopCoreState::make_default());
  FakeTrayIcon icon;
  icon.fail_with = "the icon is gone";
  log::Capture capture;
  EXPECT_EQ(refresh_tray_menu(state, &icon), RefreshOutcome::kFailed);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"刷新托盘菜单失败：the icon is gone"});
  EXPECT_EQ(capture.records().at(0).target, "orvane_client_react_lib::tray");
  // The lock was released.
  EXPECT_TRUE(state.try_lock().has_value());
}

// The groups as the steps read on a parsed tree: a simpler model to hold the one-pass reader
// against.
std::vector<TrayProxyGroup> reference_groups(const std::string& document) {
  static const std::set<std::string> shown = {"select",   "selector",     "url-test",
                                              "fallback", "load-balance", "relay"};
  static const std::set<std::string> hidden_names = {"dns", "reject", "direct"};
  std::vector<TrayProxyGroup> out;
  auto parsed = parse_json(document);
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& group : *parsed) {
    if (!group.is_object()) continue;
    const auto type = group.find("type");
    if (type == group.end() || !type->is_string() ||
        !shown.contains(ascii_lower(type->get<std::string>()))) {
      continue;
    }
    const auto name = group.find("name");
    if (name == group.end() || !name->is_string()) continue;
    const std::string trimmed(trim(name->get<std::string>()));
    if (trimmed.empty()) continue;
    if (group.contains("hidden") && group["hidden"] == true) continue;
    if (hidden_names.contains(ascii_lower(trimmed))) continue;
    const auto now = group.find("now");
    const std::string choice =
        now != group.end() && now->is_string() ? now->get<std::string>() : "";
    const auto all = group.find("all");
    if (all == group.end() || !all->is_array()) continue;
    TrayProxyGroup entry{trimmed, {}};
    for (const Json& member : *all) {
      if (entry.proxies.size() == 40) break;
      std::string text;
      if (member.is_string()) {
        text = member.get<std::string>();
      } else if (member.is_object() && member.contains("name") && member["name"].is_string()) {
        text = member["name"].get<std::string>();
      } else {
        continue;
      }
      const std::string item(trim(text));
      if (item.empty()) continue;
      const std::u32string chars = utf8_decode(item);
      const std::string label = chars.size() > 48 ? utf8_encode(chars.substr(0, 47)) + "…" : item;
      entry.proxies.push_back({item, label, item == choice});
    }
    if (!entry.proxies.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// A random text of 0..max_chars characters from several scripts, white space and controls.
std::string random_text(std::mt19937& rng, int max_chars) {
  static const std::u32string pool =
      U"aZ09 \t\n\u00A0\u3000\u00e9\u8282\u70b9\u0645\U0001F600\u200B\uFEFF\u0000\u007F";
  std::u32string out;
  const int n = std::uniform_int_distribution<int>(0, max_chars)(rng);
  for (int i = 0; i < n; ++i) out += pool[rng() % pool.size()];
  return utf8_encode(out);
}

Json random_value(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 2 ? 5 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<int>(rng() % 100);
    case 3:
    case 4:
      return random_text(rng, 8);
    case 5: {
      Json array = Json::array();
      for (int i = rng() % 4; i > 0; --i) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = rng() % 4; i > 0; --i)
        object[random_text(rng, 3)] = random_value(rng, depth + 1);
      return object;
    }
  }
}

TEST(TrayMenuBadInputTest, AnyDocumentGivesAMenuWithinTheLimits) {
  std::mt19937 rng(20260131);
  const char* types[] = {"select", "Selector", "url-test", "relay", "urltest", "", "FALLBACK"};
  int menus_with_groups = 0;
  for (int round = 0; round < 40; ++round) {
    Json document = Json::array();
    // Every tenth document is far beyond the menu's limits (hundreds of groups, tens of
    // thousands of members); the rest are small.
    const int groups = round % 10 == 0 ? 400 : static_cast<int>(rng() % 30);
    for (int g = 0; g < groups; ++g) {
      if (rng() % 10 == 0) {
        document.push_back(random_value(rng, 0));
        continue;
      }
      Json group = {{"name", random_text(rng, rng() % 20 == 0 ? 400 : 12)},
                    {"type", types[rng() % std::size(types)]}};
      if (rng() % 5 == 0) group["hidden"] = random_value(rng, 2);
      if (rng() % 2 == 0) group["now"] = random_text(rng, 4);
      Json all = Json::array();
      for (int m = static_cast<int>(rng() % 90); m > 0; --m) {
        all.push_back(rng() % 3 == 0   ? random_value(rng, 1)
                      : rng() % 2 == 0 ? Json(random_text(rng, 120))
                                       : Json{{"name", random_text(rng, 60)}});
      }
      group["all"] = std::move(all);
      document.push_back(std::move(group));
    }
    const std::string text = dump_json(document);
    ASSERT_EQ(parse_tray_proxy_groups(text), reference_groups(text));
    // Also every prefix cut at a random point: unreadable text.
    for (const std::string& input : {text, text.substr(0, rng() % (text.size() + 1))}) {
      core::SharedCoreState state(core::DesktopCoreState::make_default());
      state.lock()->groups_payload = input;
      const TrayMenu menu = build_tray_menu(state);
      ASSERT_EQ(menu.items.size(), 9u);
      const MenuItem& submenu = menu.items[2];
      ASSERT_GE(submenu.items.size(), 1u);
      ASSERT_LE(submenu.items.size(), kMaxTrayGroups);
      if (submenu.items[0].id == kProxyEmptyId) continue;
      ++menus_with_groups;
      for (const MenuItem& group : submenu.items) {
        ASSERT_EQ(group.kind, MenuItemKind::kSubmenu);
        ASSERT_FALSE(group.text.empty());
        ASSERT_GE(group.items.size(), 1u);
        ASSERT_LE(group.items.size(), kMaxTrayProxies);
        for (const MenuItem& proxy : group.items) {
          ASSERT_TRUE(is_valid_utf8(proxy.text));
          ASSERT_LE(utf8_decode(proxy.text).size(), kMaxLabelChars);
          ASSERT_FALSE(proxy.text.empty());
          const auto target = parse_proxy_menu_id(proxy.id);
          ASSERT_TRUE(target.has_value()) << proxy.id;
          ASSERT_EQ(target->group, group.text);
        }
      }
    }
  }
  EXPECT_GT(menus_with_groups, 20);
}

}  // namespace
}  // namespace qz::tray
