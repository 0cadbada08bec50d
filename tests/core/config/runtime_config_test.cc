#include "core/config/runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/selection_seed.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "support/hostile_yaml.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core::config {
namespace {

using qz::testing::ErrorIs;
using qz::testing::ScopedEnv;
using qz::testing::ScopedHome;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

class RuntimeConfigTest : public ::testing::Test {
 protected:
  RuntimeConfigTest() {
    settings_.controller_addr = "127.0.0.1:9090";
    settings_.mixed_port = 7890;
    settings_.dns_port = 1053;
    settings_.runtime_dir = home_.home() / "rt";
  }

  // Builds and reads the result back as a YAML reader does.
  YAML::Node build(std::string_view yaml) {
    Result<std::string> text = build_runtime_config(yaml, settings_);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text ? YAML::Load(*text) : YAML::Node();
  }

  // The YAML text of one part of a built document.
  std::string part(std::string_view yaml, const char* key) {
    return write_yaml(build(yaml)[key]).value();
  }

  ScopedHome home_;
  ScopedEnv log_level_{"ORVANE_MIHOMO_LOG_LEVEL", std::nullopt};
  ScopedEnv probe_{"QZ_TEST_PROBE_HOST", std::nullopt};
  ScopedEnv alt_probe_{"QZ_TEST_ALT_PROBE_HOST", std::nullopt};
  RuntimeConfigSettings settings_;
};

TEST_F(RuntimeConfigTest, RejectsDocumentsThatAreNotMappings) {
  EXPECT_THAT(build_runtime_config("", settings_), ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_THAT(build_runtime_config("- a\n- b\n", settings_), ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_THAT(build_runtime_config("just text", settings_), ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_THAT(build_runtime_config("a: [1, 2\nb: 3", settings_),
              ErrorIs("解析Mihomo YAML失败：end of sequence flow not found at line 2 column 2"));
}

TEST_F(RuntimeConfigTest, BaseKeysInOrderAfterTheDocumentsOwn) {
  settings_.allow_lan = true;
  YAML::Node out = build("mixed-port: 1\ncustom: kept\nport: 7\n");
  EXPECT_THAT(
      yaml_keys(out),
      ElementsAre("mixed-port", "custom", "port", "external-controller", "external-ui",
                  "external-ui-url", "interface-name", "mode", "log-level", "allow-lan", "ipv6",
                  "tcp-concurrent", "unified-delay", "find-process-mode", "geodata-loader",
                  "socks-port", "redir-port", "tproxy-port", "keep-alive-interval", "geox-url",
                  "global-ua", "hosts", "dns", "sniffer", "profile", "tun"));
  const std::string text = write_yaml(out).value();
  EXPECT_EQ(text.substr(0, text.find("  asn:")),
            "mixed-port: 7890\n"
            "custom: kept\n"
            "port: 0\n"
            "external-controller: 127.0.0.1:9090\n"
            "external-ui: \"\"\n"
            "external-ui-url: \"\"\n"
            "interface-name: \"\"\n"
            "mode: rule\n"
            "log-level: warning\n"
            "allow-lan: true\n"
            "ipv6: false\n"
            "tcp-concurrent: true\n"
            "unified-delay: true\n"
            "find-process-mode: strict\n"
            "geodata-loader: memconservative\n"
            "socks-port: 0\n"
            "redir-port: 0\n"
            "tproxy-port: 0\n"
            "keep-alive-interval: 30\n"
            "geox-url:\n"
            "  mmdb: https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
            "geoip.metadb\n");
  EXPECT_EQ(scalar_kind(out["mixed-port"]), ScalarKind::kInt);
  EXPECT_EQ(scalar_kind(out["keep-alive-interval"]), ScalarKind::kInt);
  EXPECT_EQ(scalar_kind(out["external-ui"]), ScalarKind::kText);
}

TEST_F(RuntimeConfigTest, DropsTheDocumentsFurtherControllers) {
  // Only the forced controller, guarded by its secret, may open: a unix-socket or pipe
  // controller asks for no secret, and a TLS one is a second listener. Whatever their value,
  // the keys go; the keys around them (the TLS certificates too) stay in their order.
  struct Case {
    const char* what;
    const char* doc;
    const char* head;  // The built text up to "external-ui:".
  };
  const Case cases[] = {
      {"unix socket", "a: 1\nexternal-controller-unix: /tmp/mihomo.sock\nb: 2\n",
       "a: 1\nb: 2\nexternal-controller: 127.0.0.1:9090\n"},
      {"named pipe", "a: 1\nexternal-controller-pipe: \\\\.\\pipe\\mihomo\nb: 2\n",
       "a: 1\nb: 2\nexternal-controller: 127.0.0.1:9090\n"},
      {"tls listener with its certificates and a secret",
       "external-controller-tls: 0.0.0.0:9443\ntls:\n  certificate: c.pem\n"
       "  private-key: k.pem\nsecret: s\nkept: k\n",
       "kept: k\nexternal-controller: 127.0.0.1:9090\n"},
      {"all three beside the document's own controller, one of an odd kind",
       "external-controller-unix: [x]\nexternal-controller: 0.0.0.0:9090\nkept: k\n"
       "external-controller-tls: {a: b}\nexternal-controller-pipe: p\nlast: 1\n",
       "external-controller: 127.0.0.1:9090\nkept: k\nlast: 1\n"},
      {"given twice", "external-controller-unix: /a\nkept: k\nexternal-controller-unix: /b\n",
       "kept: k\nexternal-controller: 127.0.0.1:9090\n"},
      // The core's reader merges a "<<" mapping (or list of them) into the document: the
      // merged pairs come in its place, and the mapping they came from (a key the core does not
      // read) keeps its own.
      {"merged in, also through a list and a nested merge",
       "base: &b\n  external-controller-unix: /a\n  kept: k\n"
       "<<: [*b, {external-controller-tls: t, <<: {external-controller-pipe: p, y: 2}}]\n",
       "base:\n  external-controller-unix: /a\n  kept: k\nkept: k\ny: 2\n"
       "external-controller: 127.0.0.1:9090\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const YAML::Node out = build(c.doc);
    const std::string text = write_yaml(out).value();
    EXPECT_EQ(text.substr(0, text.find("external-ui:")), c.head);
    for (const std::string& key : yaml_keys(out)) {
      EXPECT_FALSE(key.starts_with("external-controller-")) << key;
    }
    EXPECT_EQ(text.find("<<"), std::string::npos);
  }
}

TEST_F(RuntimeConfigTest, MergeChainsOfAnyDepthLoseTheirFurtherControllers) {
  // The core's reader follows merge keys as deep as they go: so does the removal.
  for (const int levels : {1, 32, 33, 100, 1000}) {
    SCOPED_TRACE(levels);
    const Result<std::string> text =
        build_runtime_config(qz::testing::merge_chain(levels), settings_);
    ASSERT_THAT(text, qz::testing::IsOk());
    const YAML::Node root = YAML::Load(*text);
    EXPECT_FALSE(root["external-controller-unix"]);
    EXPECT_EQ(root["deep"].as<std::string>(), "kept");  // The rest of the chain stays.
    EXPECT_EQ(text->find("<<"), std::string::npos);
  }
}

TEST_F(RuntimeConfigTest, HostileDocumentsAreRefusedBeforeTheyAreWritten) {
  // With the chain proxy too, which wraps every proxy of the document. Each build runs in a
  // child that a missing bound leaves to hang or to exhaust its memory, not the suite.
  const std::string proxies = "proxies:\n  - {name: n, type: ss, server: 198.51.100.1, port: 1}\n";
  for (const bool chained : {false, true}) {
    if (chained) {
      settings_.chain_proxy = ChainProxyConfig::make(
          true, "c",
          std::vector<DesktopChainProxyEntry>{{"c", "Home", "socks5", "203.0.113.9", 1080}});
    }
    for (const auto& doc : qz::testing::hostile_yaml_documents()) {
      SCOPED_TRACE(fmt::format("{}{}", doc.what, chained ? ", chain proxy on" : ""));
      const std::string text = proxies + doc.text;
      const auto outcome = qz::testing::run_bounded([&] {
        const Result<std::string> built = build_runtime_config(text, settings_);
        const Result<SeededSelection> seeded =
            build_seeded_runtime_config(text, settings_, std::nullopt, std::nullopt);
        return fmt::format("{} | {}",
                           built ? fmt::format("built {} bytes", built->size()) : built.error(),
                           seeded ? "seeded" : seeded.error());
      });
      EXPECT_THAT(outcome, Optional(HasSubstr("订阅内容展开后过大")));
      if (outcome) {
        EXPECT_THAT(*outcome, StartsWith("解析Mihomo YAML失败：订阅内容展开后过大"));
        EXPECT_THAT(*outcome, HasSubstr(" | 解析Mihomo YAML失败：订阅内容展开后过大"));
      }
    }
  }
}

TEST_F(RuntimeConfigTest, HonestSharedListsAreBuilt) {
  settings_.chain_proxy = ChainProxyConfig::make(
      true, "c", std::vector<DesktopChainProxyEntry>{{"c", "Home", "socks5", "203.0.113.9", 1080}});
  const YAML::Node root = build(qz::testing::shared_list_subscription(1000, 40));
  ASSERT_TRUE(root["proxy-groups"].IsSequence());
  EXPECT_EQ(root["proxy-groups"].size(), 40u);
  EXPECT_EQ(root["proxy-groups"][39]["proxies"].size(), 1000u);
}

TEST_F(RuntimeConfigTest, ModeValue) {
  const std::pair<const char*, const char*> cases[] = {{"global", "global"},
                                                       {"Global", "rule"},
                                                       {"rule", "rule"},
                                                       {" global", "rule"},
                                                       {"", "rule"}};
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    settings_.mode = mode;
    EXPECT_EQ(build("a: 1\n")["mode"].Scalar(), expected);
  }
}

TEST_F(RuntimeConfigTest, CoreLogLevelFromTheEnvironment) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "warning"}, {"  DEBUG  ", "debug"}, {"silent", "silent"},
      {"Error", "error"},        {"warn", "warning"},    {"verbose", "warning"},
      {"\xff\xfe", "warning"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("ORVANE_MIHOMO_LOG_LEVEL", value);
    EXPECT_EQ(core_log_level(), expected);
    EXPECT_EQ(build("a: 1\n")["log-level"].Scalar(), expected);
  }
}

TEST_F(RuntimeConfigTest, GeoUrlsUserAgentAndHosts) {
  YAML::Node out = build("geox-url: {own: x, mmdb: old}\nglobal-ua: '   '\nhosts: [not, a, map]\n");
  EXPECT_THAT(yaml_keys(out["geox-url"]), ElementsAre("own", "mmdb", "asn", "geoip", "geosite"));
  EXPECT_EQ(out["geox-url"]["geosite"].Scalar(),
            "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat");
  EXPECT_EQ(out["global-ua"].Scalar(), "Quillmesh/1.0");
  EXPECT_TRUE(out["hosts"].IsMap());
  EXPECT_EQ(build("global-ua: clash.meta\n")["global-ua"].Scalar(), "clash.meta");
  EXPECT_EQ(build("global-ua: 12\n")["global-ua"].Scalar(), "Quillmesh/1.0");
}

constexpr const char* kOwnDns =
    "dns:\n"
    "  enable: false\n"
    "  listen: 0.0.0.0:53\n"
    "  fake-ip-range6: fdfe::1/64\n"
    "  nameserver-policy:\n"
    "    geosite:cn: 223.5.5.5\n"
    "  custom: kept\n"
    "  direct-nameserver-follow-policy: true\n";

TEST_F(RuntimeConfigTest, DnsOverrideOffKeepsTheDocumentsDns) {
  settings_.nameservers = std::vector<std::string>{"1.1.1.1"};
  EXPECT_EQ(part(kOwnDns, "dns"),
            "enable: false\nlisten: 0.0.0.0:53\nfake-ip-range6: fdfe::1/64\n"
            "nameserver-policy:\n  geosite:cn: 223.5.5.5\ncustom: kept\n"
            "direct-nameserver-follow-policy: true\n");
}

TEST_F(RuntimeConfigTest, DnsOverrideOnForcesKeysAndDropsPolicies) {
  settings_.dns_override = true;
  settings_.dns_ipv6 = true;
  settings_.dns_port = 5353;
  settings_.nameservers = std::vector<std::string>{" 1.1.1.1 ", "1.1.1.1", "8.8.8.8"};
  log::Capture capture;
  YAML::Node dns = build(kOwnDns)["dns"];
  // New keys are appended; fake-ip-range6 and the policy keys are removed with fill, each
  // time moving the last key into the freed place.
  EXPECT_THAT(yaml_keys(dns),
              ElementsAre("enable", "listen", "ipv6", "fallback-filter", "custom", "fallback",
                          "prefer-h3", "use-hosts", "use-system-hosts", "respect-rules",
                          "default-nameserver", "enhanced-mode", "fake-ip-range", "fake-ip-filter",
                          "nameserver", "proxy-server-nameserver", "direct-nameserver"));
  EXPECT_EQ(write_yaml(dns).value(),
            "enable: true\n"
            "listen: 0.0.0.0:5353\n"
            "ipv6: true\n"
            "fallback-filter:\n  geoip: true\n  geoip-code: CN\n  geosite:\n    - gfw\n"
            "  ipcidr:\n    - 240.0.0.0/4\n  domain:\n    - +.google.com\n"
            "    - +.facebook.com\n    - +.youtube.com\n"
            "custom: kept\n"
            "fallback: []\n"
            "prefer-h3: false\n"
            "use-hosts: false\n"
            "use-system-hosts: false\n"
            "respect-rules: false\n"
            "default-nameserver:\n  - tls://223.5.5.5\n"
            "enhanced-mode: fake-ip\n"
            "fake-ip-range: 198.18.0.1/16\n"
            "fake-ip-filter:\n  - \"*\"\n  - +.lan\n  - +.local\n  - time.*.com\n"
            "  - ntp.*.com\n  - +.market.xiaomi.com\n"
            "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8\n"
            "proxy-server-nameserver:\n  - https://dns.alidns.com/dns-query\n"
            "  - https://doh.pub/dns-query\n"
            "direct-nameserver: []\n");
  EXPECT_TRUE(capture.contains(
      "TUN诊断 DNS配置 tun=false enhancedMode=fake-ip fakeIpFilterCount=6 nameserverCount=2"));
}

TEST_F(RuntimeConfigTest, DnsWithoutAMappingInTheDocument) {
  settings_.nameservers = std::vector<std::string>{"9.9.9.9"};
  settings_.proxy_server_nameservers = std::vector<std::string>{"1.0.0.1"};
  settings_.dns_ipv6 = true;
  settings_.dns_mode = "normal";
  // Override off: the page's lists, IPv6 and mode are ignored.
  YAML::Node off = build("dns: not a map\n")["dns"];
  EXPECT_THAT(yaml_keys(off),
              ElementsAre("listen", "prefer-h3", "use-hosts", "use-system-hosts", "respect-rules",
                          "default-nameserver", "enhanced-mode", "fake-ip-range", "fake-ip-filter",
                          "nameserver", "proxy-server-nameserver", "direct-nameserver", "fallback",
                          "fallback-filter", "ipv6", "enable"));
  EXPECT_EQ(off["ipv6"].Scalar(), "false");
  EXPECT_EQ(off["enhanced-mode"].Scalar(), "fake-ip");
  EXPECT_EQ(write_yaml(off["nameserver"]).value(),
            "- https://dns.alidns.com/dns-query\n- https://doh.pub/dns-query\n");
  // Override on: they apply.
  settings_.dns_override = true;
  YAML::Node on = build("a: 1\n")["dns"];
  EXPECT_EQ(on["ipv6"].Scalar(), "true");
  EXPECT_EQ(on["enhanced-mode"].Scalar(), "normal");
  EXPECT_EQ(write_yaml(on["nameserver"]).value(), "- 9.9.9.9\n");
  EXPECT_EQ(write_yaml(on["proxy-server-nameserver"]).value(), "- 1.0.0.1\n");
  EXPECT_EQ(on["enable"].Scalar(), "true");
}

TEST_F(RuntimeConfigTest, EnhancedModeTable) {
  struct Case {
    bool tun;
    bool override_on;
    std::optional<std::string> mode;
    const char* expected;
  };
  const Case cases[] = {
      {false, true, "secure", "redir-host"},     {true, true, "secure", "fake-ip"},
      {false, true, "redir-host", "redir-host"}, {false, true, "normal", "normal"},
      {false, true, "Normal", "fake-ip"},        {false, true, std::nullopt, "fake-ip"},
      {false, false, "normal", "fake-ip"},       {false, true, "other", "fake-ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<none>"));
    settings_.tun_enabled = c.tun;
    settings_.dns_override = c.override_on;
    settings_.dns_mode = c.mode;
    EXPECT_EQ(build("a: 1\n")["dns"]["enhanced-mode"].Scalar(), c.expected);
  }
}

TEST(MergeNameserversTest, TrimsDropsRepeatsAndFallsBack) {
  using List = std::vector<std::string>;
  const List defaults{"https://dns.alidns.com/dns-query", "https://doh.pub/dns-query"};
  EXPECT_EQ(merge_nameservers(std::nullopt), defaults);
  EXPECT_EQ(merge_nameservers(List{}), defaults);
  EXPECT_EQ(merge_nameservers(List{" ", "", "\t"}), defaults);
  EXPECT_EQ(merge_nameservers(List{" 1.1.1.1 ", "1.1.1.1", "tls://8.8.8.8"}),
            (List{"1.1.1.1", "tls://8.8.8.8"}));
}

TEST(DnsListenAddressTest, KeepsRegisteredPortsOnly) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {80, "0.0.0.0:1053"},     {1023, "0.0.0.0:1053"},  {1024, "0.0.0.0:1024"},
      {49151, "0.0.0.0:49151"}, {49152, "0.0.0.0:1053"}, {50000, "0.0.0.0:1053"},
      {0, "0.0.0.0:1053"}};
  for (const auto& [port, expected] : cases) EXPECT_EQ(dns_listen_address(port), expected);
}

TEST_F(RuntimeConfigTest, SnifferKeepsUserPortsAsTexts) {
  EXPECT_EQ(part("sniffer:\n  enable: false\n  sniff:\n    TLS:\n      ports: [443, 9443]\n"
                 "    HTTP:\n      override-destination: true\n    OWN:\n      ports: [1, -2, x]\n"
                 "  force-domain: text\n",
                 "sniffer"),
            "enable: true\n"
            "sniff:\n"
            "  TLS:\n    ports:\n      - \"443\"\n      - \"9443\"\n"
            "  HTTP:\n    override-destination: false\n    ports:\n      - \"80\"\n"
            "      - 8080-8880\n"
            "  OWN:\n    ports:\n      - \"1\"\n      - \"-2\"\n      - x\n"
            "  QUIC:\n    ports:\n      - \"443\"\n      - \"8443\"\n"
            "force-domain: []\n"
            "force-dns-mapping: true\n"
            "parse-pure-ip: true\n"
            "override-destination: false\n"
            "skip-domain: []\n");
  YAML::Node read_back = build("a: 1\n")["sniffer"]["sniff"]["TLS"]["ports"];
  EXPECT_EQ(scalar_kind(read_back[0]), ScalarKind::kText);
}

TEST(Fnv1aHexTest, PublishedVectors) {
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
}

TEST_F(RuntimeConfigTest, ProviderCachePathsAndProfileTag) {
  const char* doc =
      "proxy-providers:\n"
      "  remote: {type: HTTP, url: 'https://sub.example.net/a', path: ./old.yaml}\n"
      "  local: {type: file, path: ./local.yaml}\n"
      "  nourl: {type: http, path: ./keep.yaml}\n"
      "  odd: text\n"
      "rule-providers:\n"
      "  r: {type: http, url: 'https://rules.example.net/r.txt'}\n";
  const std::string url_hash = fnv1a_hex("https://sub.example.net/a");
  struct Case {
    std::optional<std::string> key;
    std::string tag;
  };
  const Case cases[] = {
      {std::nullopt, "profile-" + fnv1a_hex("default")},
      {"   ", "default"},
      {" user@example.com ", "profile-" + fnv1a_hex("user@example.com")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    settings_.profile_key = c.key;
    YAML::Node out = build(doc);
    const std::filesystem::path base = settings_.runtime_dir / "providers" / c.tag;
    EXPECT_EQ(out["proxy-providers"]["remote"]["path"].Scalar(),
              (base / "proxies" / url_hash).string());
    EXPECT_EQ(out["rule-providers"]["r"]["path"].Scalar(),
              (base / "rules" / fnv1a_hex("https://rules.example.net/r.txt")).string());
    EXPECT_TRUE(std::filesystem::is_directory(base / "proxies"));
    EXPECT_FALSE(std::filesystem::exists(base / "proxies" / url_hash));
    // An entry the core does not download gets a file of its own there too, named after it:
    // the core reads no file of the document's choosing.
    EXPECT_EQ(out["proxy-providers"]["local"]["path"].Scalar(),
              (base / "proxies" / ("local-" + fnv1a_hex("local"))).string());
    EXPECT_EQ(out["proxy-providers"]["nourl"]["path"].Scalar(),
              (base / "proxies" / ("local-" + fnv1a_hex("nourl"))).string());
  }
  EXPECT_EQ(fnv1a_hex("default"), "ebada5168620c5fe");
}

TEST_F(RuntimeConfigTest, ProviderFolderFailureEndsTheBuild) {
  qz::testing::write_file(settings_.runtime_dir, "a file where the folder should be");
  EXPECT_THAT(
      build_runtime_config("proxy-providers:\n  p: {type: http, url: 'https://x/y'}\n", settings_),
      ::testing::ResultOf([](const Result<std::string>& r) { return r.error(); },
                          StartsWith("创建Provider缓存目录失败 path=[local-path] error=")));
}

TEST(NormalizeDelayTestUrlTest, MapsThePlainProbesToHttps) {
  ScopedEnv probe("QZ_TEST_PROBE_HOST", std::nullopt);
  ScopedEnv alt("QZ_TEST_ALT_PROBE_HOST", std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"", "https://www.gstatic.com/generate_204"},
      {"   ", "https://www.gstatic.com/generate_204"},
      {" HTTP://WWW.GSTATIC.COM/generate_204 ", "https://www.gstatic.com/generate_204"},
      {"http://cp.cloudflare.com/generate_204", "https://cp.cloudflare.com/generate_204"},
      {"http://example.com/ping ", "http://example.com/ping"},
      {"https://www.gstatic.com/generate_204", "https://www.gstatic.com/generate_204"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_delay_test_url(input), expected);
  }
}

TEST(NormalizeDelayTestUrlTest, TestBuildRedirectsTheProbe) {
  ScopedEnv probe("QZ_TEST_PROBE_HOST", "127.0.0.1:18080");
  EXPECT_EQ(normalize_delay_test_url(""), "https://127.0.0.1:18080/generate_204");
}

TEST_F(RuntimeConfigTest, GroupTestUrlsAndLazy) {
  const char* doc =
      "proxy-groups:\n"
      "  - {name: a, type: url-test, url: ''}\n"
      "  - {name: b, type: select, url: 'http://www.gstatic.com/generate_204'}\n"
      "  - {name: c, type: ' Fallback ', url: ' https://own.example/t '}\n"
      "  - {name: d, type: urltest}\n"
      "  - {name: e, type: load-balance, url: 5}\n"
      "  - not a map\n"
      "proxy-providers:\n"
      "  p: {type: file, health-check: {enable: true, url: "
      "'http://cp.cloudflare.com/generate_204'}}\n"
      "  q: {type: http, url: 'https://x/y', health-check: {enable: true}}\n";
  YAML::Node out = build(doc);
  YAML::Node groups = out["proxy-groups"];
  EXPECT_EQ(write_yaml(groups).value(),
            "- name: a\n  type: url-test\n  url: https://www.gstatic.com/generate_204\n"
            "  lazy: true\n"
            "- name: b\n  type: select\n  url: https://www.gstatic.com/generate_204\n"
            "- name: c\n  type: \" Fallback \"\n  url: https://own.example/t\n  lazy: true\n"
            "- name: d\n  type: urltest\n  lazy: true\n"
            "- name: e\n  type: load-balance\n  url: 5\n"
            "- not a map\n");
  EXPECT_EQ(write_yaml(out["proxy-providers"]["p"]["health-check"]).value(),
            "enable: true\nurl: https://cp.cloudflare.com/generate_204\nlazy: true\n");
  EXPECT_EQ(write_yaml(out["proxy-providers"]["q"]["health-check"]).value(),
            "enable: true\nlazy: true\n");
}

TEST_F(RuntimeConfigTest, RuleBecomesRules) {
  YAML::Node out = build("rule: [A, B]\nafter: 1\n");
  EXPECT_EQ(yaml_keys(out)[0], "after");
  EXPECT_FALSE(yaml_has(out, "rule"));
  EXPECT_EQ(yaml_keys(out).back(), "tun");
  EXPECT_THAT(yaml_get_string_list(out, "rules"), ElementsAre("A", "B"));
  // rules sits where the removed rule's value was appended: after the base keys, before tun.
  std::vector<std::string> keys = yaml_keys(out);
  EXPECT_EQ(keys[keys.size() - 2], "rules");

  YAML::Node both = build("rule: [A]\nrules: [B]\n");
  EXPECT_THAT(yaml_get_string_list(both, "rule"), ElementsAre("A"));
  EXPECT_THAT(yaml_get_string_list(both, "rules"), ElementsAre("B"));
}

TEST(CustomRuleConfigTest, NormalisesTheLines) {
  CustomRuleConfig config = CustomRuleConfig::make(
      true, "override",
      std::vector<std::string>{"  DOMAIN,a.com,  DIRECT ", "", "DOMAIN,a.com, DIRECT", "\u3000 ",
                               "MATCH,\tPROXY"},
      std::nullopt);
  EXPECT_TRUE(config.override_mode);
  EXPECT_THAT(config.added_rules, ElementsAre("DOMAIN,a.com, DIRECT", "MATCH, PROXY"));
  EXPECT_THAT(config.override_rules, ElementsAre());
  EXPECT_FALSE(CustomRuleConfig::make(true, "Override", std::nullopt, std::nullopt).override_mode);
  EXPECT_FALSE(CustomRuleConfig::make(true, " override", std::nullopt, std::nullopt).override_mode);
  EXPECT_FALSE(
      CustomRuleConfig::make(true, std::nullopt, std::nullopt, std::nullopt).override_mode);
}

TEST_F(RuntimeConfigTest, CustomRulesInBothModes) {
  using List = std::vector<std::string>;
  const char* doc = "rules: [R1, R2]\nafter: 1\n";
  struct Case {
    const char* name;
    CustomRuleConfig rules;
    const char* document;
    List expected;
    bool rules_last;  // rules moved to the end (before tun)
  };
  const Case cases[] = {
      {"added in front",
       CustomRuleConfig::make(true, std::nullopt, List{"A1", "A2"}, List{"O"}),
       doc,
       {"A1", "A2", "R1", "R2"},
       true},
      {"added over a non-list",
       CustomRuleConfig::make(true, "add", List{"A1"}, std::nullopt),
       "rules: text\nafter: 1\n",
       {"A1"},
       true},
      {"no added rules",
       CustomRuleConfig::make(true, std::nullopt, List{}, std::nullopt),
       doc,
       {"R1", "R2"},
       false},
      {"override",
       CustomRuleConfig::make(true, "override", List{"A"}, List{"O1"}),
       doc,
       {"O1"},
       false},
      {"override empties",
       CustomRuleConfig::make(true, "override", std::nullopt, List{}),
       doc,
       {},
       false},
      {"disabled",
       CustomRuleConfig::make(false, "override", std::nullopt, List{"O1"}),
       doc,
       {"R1", "R2"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.custom_rules = c.rules;
    YAML::Node out = build(c.document);
    EXPECT_TRUE(out["rules"].IsSequence());
    EXPECT_THAT(yaml_get_string_list(out, "rules"), ElementsAreArray(c.expected));
    std::vector<std::string> keys = yaml_keys(out);
    EXPECT_EQ(keys[0] == "rules", !c.rules_last);
  }
}

TEST_F(RuntimeConfigTest, TunBlockWrittenWhenOff) {
  log::Capture capture;
  // The block holds this program's keys only: the document's own (further routes here) go.
  EXPECT_EQ(part("tun:\n  enable: true\n  inet6-address: [fdfe::1/126]\n  own: dropped\n"
                 "  inet4-route-address: [10.0.0.0/8]\n  device: utun9\n",
                 "tun"),
            "enable: false\n"
            "dns-hijack:\n  - any:53\n"  // The last key, moved into inet6-address's place.
            "device: Orvane\n"
            "auto-route: true\n"
            "auto-redirect: false\n"
            "auto-detect-interface: true\n"
            "stack: gvisor\n"
            "strict-route: false\n"
            "mtu: 1500\n"
            "route-address: []\n"
            "route-exclude-address: []\n");
  EXPECT_TRUE(
      capture.contains("TUN诊断 配置生成 phase=setup proxyHostCount=0 routeExcludeCount=0"));
}

TEST_F(RuntimeConfigTest, TunBlockOnWithChainExclusion) {
  settings_.tun_enabled = true;
  settings_.chain_proxy = ChainProxyConfig::make(
      true, "c", std::vector<DesktopChainProxyEntry>{{"c", "Home", "http", "203.0.113.9", 8080}});
  log::Capture capture;
  YAML::Node tun =
      build("proxies:\n  - {name: n, type: ss, server: 198.51.100.1, port: 1}\n")["tun"];
  EXPECT_EQ(tun["enable"].Scalar(), "true");
  EXPECT_THAT(yaml_get_string_list(tun, "route-exclude-address"), ElementsAre("203.0.113.9/32"));
  EXPECT_EQ(scalar_kind(tun["mtu"]), ScalarKind::kInt);
  EXPECT_TRUE(
      capture.contains("TUN诊断 配置生成 phase=setup proxyHostCount=2 routeExcludeCount=1"));
}

TEST_F(RuntimeConfigTest, WrongKindsNeverFail) {
  const char* docs[] = {
      "dns: [1]\nsniffer: 3\nprofile: x\nproxy-groups: {a: 1}\nproxy-providers: [x]\n"
      "tun: text\nproxies: 5\nrules: 7\n",
      "sniffer: {sniff: [TLS]}\nproxy-groups: [[1], 2, {name: [x]}]\n"
      "proxy-providers: {p: {type: [http], url: {a: b}, health-check: 1}}\n",
      "? [complex, key]\n: value\n1: 2\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_TRUE(build_runtime_config(doc, settings_).has_value());
  }
}

}  // namespace
}  // namespace qz::core::config
