/*
 * Exercises the chain-proxy support end to end, from normalising one page entry, through choosing
 * the active entry, to rewriting a subscription document. Entries are normalised by
 * `ChainProxyEntry::make` or `from_record`, and `ChainProxyConfig::make` keeps only usable ones.
 * `find_active_chain_entry` then picks the entry that `apply_chain_proxy` uses to rename real
 * proxies and append wrappers that dial through them. Later tests check that a wrapped document
 * regenerates cleanly, that `collect_proxy_server_hosts` follows loopback dialers, and that the
 * name predicates behave as expected.
 */
#include "core/config/chain_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "support/log.h"

namespace qz::core::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a page entry whose display name is always "Home". The "the name does not select" case
// relies on this to show that lookup goes by id only.
DesktopChainProxyEntry page_entry(std::string id, std::string server, std::uint16_t port,
                                  std::string protocol = "socks5") {
  return DesktopChainProxyEntry{std::move(id), "Home", std::move(protocol), std::move(server),
                                port};
}

// Defaults to an enabled config whose active id is "e1", so most cases only vary the entries.
ChainProxyConfig chain(std::vector<DesktopChainProxyEntry> entries, std::string active = "e1",
                       bool enabled = true) {
  return ChainProxyConfig::make(enabled, active, entries);
}

// Unwraps the serialisation result directly, so every test here assumes writing YAML succeeds.
std::string written(const YAML::Node& node) { return write_yaml(node).value(); }

TEST(ChainProxyEntryTest, Protocol) {
  // Protocol is trimmed and lower-cased. Anything other than http, including "https" and an empty
  // string, falls back to socks5.
  const std::pair<const char*, const char*> cases[] = {{" HTTP ", "http"},   {"http", "http"},
                                                       {"socks5", "socks5"}, {"SOCKS5", "socks5"},
                                                       {"https", "socks5"},  {"", "socks5"}};
  for (const auto& [protocol, expected] : cases) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(
        ChainProxyEntry::make("i", "n", protocol, "h", 1, std::nullopt, std::nullopt).protocol,
        expected);
  }
}

TEST(ChainProxyEntryTest, HostFromServer) {
  // The host drops a scheme, a path, a numeric port, brackets with their inner spaces and a
  // trailing dot. A non-numeric suffix such as ":abc" is kept, and a scheme with nothing after it
  // gives an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://proxy.example.com:1080/path", "proxy.example.com"},
      {"[2001:db8::1]:1080", "2001:db8::1"},
      {"[ 2001:db8::2 ]", "2001:db8::2"},
      {"2001:db8::1", "2001:db8::1"},
      {"host.example.com.", "host.example.com"},
      {" 192.0.2.1:8080 ", "192.0.2.1"},
      {"host:abc", "host:abc"},
      {"http://", ""},
  };
  for (const auto& [server, host] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(ChainProxyEntry::make("i", "n", "http", server, 1, std::nullopt, std::nullopt).host,
              host);
  }
}

TEST(ChainProxyEntryTest, TrimsAndDropsBlankCredentials) {
  // The record's fields run id, name, protocol, server, port, username, password. A password of
  // only spaces becomes nullopt instead of an empty string.
  ChainProxyEntry entry = ChainProxyEntry::from_record(
      {" e1 ", " Home ", "socks5", "192.0.2.1", 1080, std::string(" user "), std::string("  ")});
  EXPECT_EQ(entry.id, "e1");
  EXPECT_EQ(entry.name, "Home");
  EXPECT_EQ(entry.username, "user");
  EXPECT_EQ(entry.password, std::nullopt);
  EXPECT_TRUE(entry.usable());
}

TEST(ChainProxyConfigTest, KeepsUsableEntriesAndFindsTheActiveOne) {
  // Of the five entries, "zero" fails on port 0, "noname" on a blank name and "nohost" on an empty
  // host. The second "ok" is a duplicate id, so only the first one survives. The active id " ok "
  // is trimmed before use.
  ChainProxyConfig config = ChainProxyConfig::make(
      true, std::string(" ok "),
      std::vector<DesktopChainProxyEntry>{page_entry("zero", "192.0.2.1", 0),
                                          {"noname", " ", "socks5", "192.0.2.1", 1},
                                          page_entry("nohost", "socks5://", 1),
                                          page_entry("ok", "192.0.2.2", 1080),
                                          page_entry("ok", "192.0.2.3", 1081)});
  ASSERT_EQ(config.entries.size(), 2u);
  EXPECT_EQ(config.active_id, "ok");
  EXPECT_EQ(find_active_chain_entry(config)->host, "192.0.2.2");

  struct Case {
    const char* name;
    std::optional<ChainProxyConfig> config;
  };
  // Each case must yield nullopt: no config, a disabled config, a blank active id, an active id
  // whose entry was filtered out, or an active value that matches only a display name.
  const Case none_cases[] = {
      {"absent", std::nullopt},
      {"disabled", chain({page_entry("e1", "192.0.2.1", 1)}, "e1", false)},
      {"blank active id", chain({page_entry("e1", "192.0.2.1", 1)}, "  ")},
      {"active names a dropped entry", chain({page_entry("e1", "192.0.2.1", 0)})},
      {"the name does not select", chain({page_entry("x", "192.0.2.1", 1)}, "Home")},
  };
  for (const Case& c : none_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_active_chain_entry(c.config), std::nullopt);
  }
}

TEST(ExtractServerHostTest, Cases) {
  // This is the free-standing host extraction. A bare trailing colon is stripped, and a single
  // unmatched bracket on either side is removed too.
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example.com:443/x", "a.example.com"},
      {"[2001:db8::22]:8388", "2001:db8::22"},
      {"2001:db8::22", "2001:db8::22"},
      {"us1.nodes.example.net.", "us1.nodes.example.net"},
      {"host:", "host"},
      {"[::1", "::1"},
      {"::1]", "::1"},
      {"  203.0.113.5  ", "203.0.113.5"},
      {"", ""},
  };
  for (const auto& [server, host] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(extract_server_host(server), host);
  }
}

TEST(HostToCidrTest, Cases) {
  // Only literal IP addresses produce a CIDR, /32 for IPv4 and /128 for IPv6. The long IPv6 form
  // comes back compressed, while "1.2.3" and domain names give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.0.2.10", "192.0.2.10/32"},
      {"socks5://192.0.2.10:1080", "192.0.2.10/32"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128"},
      {"[2001:db8::1]:1080", "2001:db8::1/128"},
      {"proxy.example.com", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [server, cidr] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(host_to_cidr(server), cidr);
  }
}

TEST(ApplyChainProxyTest, ExclusionListByHostKind) {
  // The returned exclusion list holds the chain server's CIDR, so an IP server adds one element
  // and a domain adds none. A missing config also returns an empty list.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"192.0.2.10", {"192.0.2.10/32"}},
      {"[2001:db8::9]:1080", {"2001:db8::9/128"}},
      {"proxy.example.com", {}},
  };
  for (const auto& [server, expected] : cases) {
    SCOPED_TRACE(server);
    YAML::Node root = YAML::Load("a: 1\n");
    EXPECT_EQ(apply_chain_proxy(root, chain({page_entry("e1", server, 1080)})), expected);
  }
  YAML::Node root = YAML::Load("a: 1\n");
  EXPECT_THAT(apply_chain_proxy(root, std::nullopt), IsEmpty());
}

// Mixes real proxies with items that must not be wrapped. These are a DIRECT type, a name matching
// a built-in policy, a group-like url-test type, missing type or server fields, and a plain text
// item.
constexpr const char* kSubscription =
    "proxies:\n"
    "  - {name: a, type: ss, server: 198.51.100.1, port: 1}\n"
    "  - {name: d, type: DIRECT, server: 198.51.100.2}\n"
    "  - {name: REJECT, type: ss, server: 198.51.100.3}\n"
    "  - {name: g, type: url-test, server: 198.51.100.4}\n"
    "  - {name: notype, server: 198.51.100.5}\n"
    "  - {name: noserver, type: ss}\n"
    "  - {name: b, type: vmess, server_name: b.example.net, port: 2}\n"
    "  - text item\n"
    "proxy-groups:\n"
    "  - {name: G, type: select, proxies: [a, b, d]}\n";

TEST(ApplyChainProxyTest, WrapsRealProxiesOnly) {
  YAML::Node root = YAML::Load(kSubscription);
  DesktopChainProxyEntry entry = page_entry("e1", "203.0.113.9", 1080);
  entry.username = "u";
  apply_chain_proxy(root, chain({entry}));
  // Real proxies keep their place but get the chain-raw prefix. Wrappers carrying the original
  // names are appended after all existing items, each dialing its renamed original. Item b is
  // wrapped even though it has only server_name, not server.
  EXPECT_EQ(written(root["proxies"]),
            "- name: Orvane链式原始::a\n  type: ss\n  server: 198.51.100.1\n  port: 1\n"
            "- name: d\n  type: DIRECT\n  server: 198.51.100.2\n"
            "- name: REJECT\n  type: ss\n  server: 198.51.100.3\n"
            "- name: g\n  type: url-test\n  server: 198.51.100.4\n"
            "- name: notype\n  server: 198.51.100.5\n"
            "- name: noserver\n  type: ss\n"
            "- name: Orvane链式原始::b\n  type: vmess\n  server_name: b.example.net\n  port: 2\n"
            "- text item\n"
            "- name: a\n  type: socks5\n  server: 203.0.113.9\n  port: 1080\n  udp: true\n"
            "  username: u\n  dialer-proxy: Orvane链式原始::a\n"
            "- name: b\n  type: socks5\n  server: 203.0.113.9\n  port: 1080\n  udp: true\n"
            "  username: u\n  dialer-proxy: Orvane链式原始::b\n");
  // Index 8 is the first appended wrapper, after the eight original items, and its port must stay
  // an integer scalar, not text.
  EXPECT_EQ(scalar_kind(root["proxies"][8]["port"]), ScalarKind::kInt);
  // Groups keep naming the wrappers.
  EXPECT_EQ(written(root["proxy-groups"]),
            "- name: G\n  type: select\n  proxies:\n    - a\n"
            "    - b\n    - d\n");

  YAML::Node http = YAML::Load("proxies: [{name: a, type: ss, server: 198.51.100.1}]\n");
  apply_chain_proxy(http, chain({page_entry("e1", "203.0.113.9", 8080, "http")}));
  // An http chain entry without a username produces a wrapper with neither a udp key nor a
  // username line.
  EXPECT_EQ(written(http["proxies"][1]),
            "name: a\ntype: http\nserver: 203.0.113.9\nport: 8080\n"
            "dialer-proxy: Orvane链式原始::a\n");
}

TEST(ApplyChainProxyTest, RegeneratingFromAWrappedDocumentRestoresTheNodes) {
  // Serialising the untouched subscription gives the reference text that the cleanup must
  // reproduce exactly.
  const std::string original = written(YAML::Load(kSubscription));
  YAML::Node wrapped = YAML::Load(kSubscription);
  apply_chain_proxy(wrapped, chain({page_entry("e1", "203.0.113.9", 1080)}));

  // Chain off: the subscription comes back as it was, with no chain-raw item left.
  YAML::Node cleaned = YAML::Load(written(wrapped));
  // Rewriting a wrapped document with the chain disabled must remove every wrapper and restore the
  // prefixed originals' names and order.
  apply_chain_proxy(cleaned, chain({page_entry("e1", "203.0.113.9", 1080)}, "e1", false));
  EXPECT_EQ(written(cleaned), original);

  // Another entry: the same as wrapping the subscription directly.
  YAML::Node expected = YAML::Load(kSubscription);
  apply_chain_proxy(expected, chain({page_entry("e2", "192.0.2.50", 1081)}, "e2"));
  YAML::Node again = YAML::Load(written(wrapped));
  apply_chain_proxy(again, chain({page_entry("e2", "192.0.2.50", 1081)}, "e2"));
  // Re-wrapping an already wrapped document with a different entry must match wrapping the clean
  // subscription, so earlier wrappers never stack.
  EXPECT_EQ(written(again), written(expected));
}

TEST(ApplyChainProxyTest, CleansUpWhatEarlierGenerationsLeft) {
  // Leftovers include an old generated proxy and dialer group, and an orphaned raw-prefixed proxy.
  // A proxy and provider overrides point dialer-proxy at generated names, while "mine" stands for
  // a user's own dialer, which must survive.
  YAML::Node root = YAML::Load(
      "proxies:\n"
      "  - {name: Orvane链式代理, type: socks5, server: 203.0.113.9, port: 1}\n"
      "  - {name: 'Orvane链式原始::lost', type: ss, server: 198.51.100.7}\n"
      "  - {name: n, type: ss, server: 198.51.100.8, dialer-proxy: Orvane链式代理拨号, udp: true}\n"
      "  - {name: own, type: ss, server: 198.51.100.9, dialer-proxy: mine}\n"
      "proxy-groups:\n"
      "  - {name: Orvane链式代理拨号, type: select, proxies: [Orvane链式代理]}\n"
      "  - {name: G, type: select, proxies: [n, ' Orvane链式代理 ', 'Orvane链式原始::lost', own, "
      "3]}\n"
      "proxy-providers:\n"
      "  p1: {type: http, override: {dialer-proxy: Orvane链式代理拨号}}\n"
      "  p2: {type: http, override: {}}\n"
      "  p3: {type: http, override: {dialer-proxy: Orvane链式代理, udp: true}}\n"
      "  p4: {type: http, override: {dialer-proxy: mine}}\n");
  // Disabled, so nothing is excluded, but the cleanup still runs.
  EXPECT_THAT(apply_chain_proxy(root, chain({page_entry("e1", "x.example", 1)}, "e1", false)),
              IsEmpty());
  // Generated names are matched after trimming, so the padded group member goes too, while the
  // numeric member 3 stays. An override left empty by the removal is deleted, and p3 keeps its
  // remaining udp key.
  EXPECT_EQ(written(root),
            "proxies:\n"
            "  - name: n\n    type: ss\n    server: 198.51.100.8\n    udp: true\n"
            "  - name: own\n    type: ss\n    server: 198.51.100.9\n    dialer-proxy: mine\n"
            "proxy-groups:\n"
            "  - name: G\n    type: select\n    proxies:\n      - n\n      - own\n      - 3\n"
            "proxy-providers:\n"
            "  p1:\n    type: http\n"
            "  p2:\n    type: http\n"
            "  p3:\n    type: http\n    override:\n      udp: true\n"
            "  p4:\n    type: http\n    override:\n      dialer-proxy: mine\n");
}

TEST(CollectProxyServerHostsTest, FollowsLoopbackDialersAndStopsAtCycles) {
  // Loopback servers with a dialer-proxy are followed to their dialer's servers, including a
  // group's members and provider-supplied proxies, until a name repeats. c1 and c2 form a loop,
  // and "missing" names nothing that exists.
  YAML::Node root = YAML::Load(
      "proxies:\n"
      "  - {name: loop, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}\n"
      "  - {name: a, type: ss, server: a.example.net}\n"
      "  - {name: a2, type: ss, server: 'a.example.net:443'}\n"
      "  - {name: v6loop, type: socks5, server: '[::1]', dialer-proxy: missing}\n"
      "  - {name: lh, type: socks5, server: LOCALHOST}\n"
      "  - {name: c1, type: socks5, server: 127.0.0.2, dialer-proxy: c2}\n"
      "  - {name: c2, type: socks5, server: 127.0.0.3, dialer-proxy: c1}\n"
      "  - {name: none, type: ss}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [b, loop, DIRECT]}\n"
      "proxy-providers:\n"
      "  p: {type: file, proxies: [{name: b, type: ss, server: b.example.net}]}\n");
  log::Capture capture;
  // a.example.net appears once although a2 adds a port. LOCALHOST is collected as an ordinary
  // host, while the loopback IPs themselves are not.
  EXPECT_THAT(collect_proxy_server_hosts(root),
              ElementsAre("b.example.net", "a.example.net", "LOCALHOST"));
  // A single summary line is logged when dialer-proxy chains were examined.
  EXPECT_THAT(capture.messages(),
              ElementsAre("TUN诊断 代理服务器收集 dialerProxyWrappers=9 resolvedTargets=6 "
                          "missingTargets=1 proxyHostCount=3"));
}

TEST(CollectProxyServerHostsTest, NoLineWithoutDialers) {
  YAML::Node root = YAML::Load(
      "proxies: [{name: a, server: 198.51.100.1}, {name: b, server: 198.51.100.1}, x]\n");
  log::Capture capture;
  EXPECT_THAT(collect_proxy_server_hosts(root), ElementsAre("198.51.100.1"));
  // Without any dialer-proxy key no summary is logged. The duplicate server and the text item
  // still leave one host.
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(ChainNamesTest, Predicates) {
  // The raw prefix needs the double colon, and leading spaces are ignored.
  EXPECT_TRUE(is_chain_raw_name("  Orvane链式原始::x"));
  EXPECT_FALSE(is_chain_raw_name("Orvane链式原始:x"));
  EXPECT_TRUE(is_chain_generated_name(" Orvane链式代理 "));
  EXPECT_TRUE(is_chain_generated_name("Orvane链式代理拨号"));
  // Generated names match exactly after trimming, so an extra suffix fails.
  EXPECT_FALSE(is_chain_generated_name("Orvane链式代理2"));
  // The prefix counts 20 bytes: six ASCII letters, four three-byte UTF-8 characters and the two
  // colons.
  EXPECT_EQ(kChainRawPrefix.size(), 20u);
  // Built-in policy matching ignores case and surrounding spaces, and GLOBAL is not among them.
  for (const char* name : {"direct", " Reject ", "REJECT-DROP", "pass", "Compatible"}) {
    EXPECT_TRUE(is_builtin_policy(name)) << name;
  }
  EXPECT_FALSE(is_builtin_policy("GLOBAL"));
}

}  // namespace
}  // namespace qz::core::config
