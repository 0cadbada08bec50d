// Hostile subscriptions and stored files through the dispatcher, with the stand-in core: what
// the cores are started with (the session's and the control-only core's), and what is stored,
// hold nothing that opens a listener, changes a system setting or names a file of the
// document's choosing, however the document hides it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/core_app.h"
#include "support/loopback_servers.h"

namespace qz::commands {
namespace {

namespace fs = std::filesystem;
using qz::testing::CoreApp;
using qz::testing::IsOk;
using qz::testing::pick_mixed_port;

// Top-level keys no configuration that a core runs may hold.
constexpr std::array<const char*, 20> kAbsentKeys = {"external-controller-unix",
                                                     "external-controller-pipe",
                                                     "external-controller-tls",
                                                     "external-controller-cors",
                                                     "external-controller-routing-mark",
                                                     "external-doh-server",
                                                     "external-ui-name",
                                                     "secret",
                                                     "listeners",
                                                     "tunnels",
                                                     "ss-config",
                                                     "vmess-config",
                                                     "tuic-server",
                                                     "iptables",
                                                     "tls",
                                                     "authentication",
                                                     "skip-auth-prefixes",
                                                     "lan-allowed-ips",
                                                     "lan-disallowed-ips",
                                                     "bind-address"};
constexpr std::array<const char*, 12> kTunKeys = {"enable",
                                                  "device",
                                                  "auto-route",
                                                  "auto-redirect",
                                                  "auto-detect-interface",
                                                  "stack",
                                                  "strict-route",
                                                  "mtu",
                                                  "dns-hijack",
                                                  "inet6-address",
                                                  "route-address",
                                                  "route-exclude-address"};

// The configurations the stand-in cores read, in order.
std::vector<std::string> core_configs(const CoreApp& app) {
  std::vector<std::string> out;
  for (const auto& entry : app.core_records()) {
    if (entry.value("event", "") == "listening") out.push_back(entry.value("config", ""));
  }
  return out;
}

// Checks one configuration text against what every configuration a core runs must be, and
// that none of `markers` (the hostile values of the case) is left in it.
void expect_safe(std::string_view what, const std::string& text, const fs::path& runtime_dir,
                 const std::vector<std::string>& markers) {
  SCOPED_TRACE(what);
  EXPECT_EQ(text.find("<<"), std::string::npos);
  for (const std::string& marker : markers) {
    EXPECT_EQ(text.find(marker), std::string::npos) << marker;
  }
  const YAML::Node root = YAML::Load(text);
  ASSERT_TRUE(root.IsMap());
  for (const char* key : kAbsentKeys) EXPECT_FALSE(root[key]) << key;
  EXPECT_EQ(root["external-ui"].as<std::string>("-"), "");
  EXPECT_EQ(root["external-ui-url"].as<std::string>("-"), "");
  if (const YAML::Node ntp = root["ntp"]; ntp && ntp.IsMap()) {
    EXPECT_FALSE(ntp["write-to-system"].as<bool>(true));
  }
  const std::string providers = (runtime_dir / "providers").string() + "/";
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    const YAML::Node entries = root[section];
    if (!entries || !entries.IsMap()) continue;
    for (const auto& entry : entries) {
      const std::string path = entry.second["path"].as<std::string>("");
      EXPECT_TRUE(path.starts_with(providers) && path.find("/..") == std::string::npos)
          << section << " " << entry.first.as<std::string>() << ": " << path;
    }
  }
  if (const YAML::Node tun = root["tun"]; tun && tun.IsMap()) {
    for (const auto& entry : tun) {
      const std::string key = entry.first.as<std::string>();
      EXPECT_NE(std::find(kTunKeys.begin(), kTunKeys.end(), key), kTunKeys.end()) << key;
    }
  }
}

class HostileConfigTest : public ::testing::Test {
 protected:
  HostileConfigTest() {
    target_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    target_.start();
  }

  // A delay test, which starts the control-only core from the stored file.
  void run_control_core(CoreApp& app) {
    ASSERT_THAT(
        app.call("core_test_delay",
                 Json{{"args", {{"proxyName", "node-a"}, {"testUrl", target_.url("/hello")}}}}),
        IsOk());
  }

  qz::testing::HttpServer target_;
};

TEST_F(HostileConfigTest, HostileSubscriptionsReachNoCoreAndAreNotStored) {
  struct Case {
    const char* what;
    std::string part;  // Appended to the small subscription.
    std::vector<std::string> markers;
  };
  const Case cases[] = {
      {"a provider path merged into the entry",
       "proxy-providers:\n"
       "  first: &bp {type: http, url: 'http://127.0.0.1:1/p', path: ./config.yaml}\n"
       "  merged: {<<: *bp, url: 'http://127.0.0.1:1/q'}\n",
       {"./config.yaml"}},
      {"a provider path three merges down, the providers merged in at the top",
       "<<: {proxy-providers: {deep: {<<: {<<: {type: http, url: 'http://127.0.0.1:1/d', "
       "path: .core-config.key}}}}}\n",
       {".core-config.key"}},
      {"an explicit !!merge in a rule provider",
       "rule-providers:\n  r: {!!merge <<: {type: http, behavior: domain, "
       "url: 'http://127.0.0.1:1/r', path: ./config.yaml}}\n",
       {"./config.yaml"}},
      {"a local file provider",
       "proxy-providers:\n  local: {type: file, path: /etc/passwd}\n",
       {"/etc/passwd"}},
      {"an open listener",
       "listeners:\n  - {name: open, type: mixed, port: 45671, listen: 0.0.0.0}\n",
       {"45671"}},
      {"a port forward", "tunnels:\n  - tcp/udp,0.0.0.0:45672,198.51.100.7:80\n", {"45672"}},
      {"a clock set for the system",
       "ntp: {enable: true, write-to-system: true, server: 198.51.100.8}\n",
       {"write-to-system: true"}},
      {"further controllers and a served folder, merged in at the top",
       "<<: {external-controller-unix: ctl.sock, external-controller-tls: '0.0.0.0:45673', "
       "external-ui: ., external-ui-name: ../..}\n",
       {"ctl.sock", "45673", "../.."}},
      {"servers of other protocols",
       "ss-config: 'ss://AEAD_CHACHA20_POLY1305:pw@:45674'\nvmess-config: 'vmess://x@:45675'\n"
       "tuic-server: {enable: true, listen: '0.0.0.0:45676'}\n",
       {"45674", "45675", "45676"}},
      {"firewall rules and certificate files",
       "iptables: {enable: true, inbound-interface: eth45}\n"
       "tls: {certificate: ./config.yaml, private-key: .core-config.key}\n",
       {"eth45", "./config.yaml", ".core-config.key"}},
      {"the mixed port's access rules",
       "authentication: ['u:p45677']\nskip-auth-prefixes: [0.0.0.0/0]\n"
       "lan-allowed-ips: [0.0.0.0/0]\nlan-disallowed-ips: [10.45.0.0/16]\nbind-address: 0.0.0.0\n",
       {"p45677", "0.0.0.0/0", "10.45.0.0"}},
      {"the controller's own settings",
       "secret: s45678\nexternal-controller-cors: {allow-origins: ['*']}\n"
       "external-doh-server: /dns-query\nexternal-controller-pipe: p45679\n"
       "external-controller-routing-mark: 45682\n",
       {"s45678", "dns-query", "p45679", "45682"}},
      {"TUN routes of the document's own",
       "tun: {enable: false, inet4-route-address: [192.168.45.0/24], route-address-set: [r45], "
       "file-descriptor: 3}\n",
       {"192.168.45.0", "r45"}},
      {"keys tagged with a kind of the core's schema",
       "!!int listeners:\n  - {name: open, type: mixed, port: 45683, listen: 0.0.0.0}\n"
       "!!bool tunnels:\n  - tcp/udp,0.0.0.0:45684,198.51.100.7:80\n"
       "!!float external-controller-unix: ctl45685.sock\n!!int secret: s45686\n"
       "!!str authentication: ['u:p45687']\n!custom external-ui-name: ../ui45692\n"
       "!!int ntp: {enable: true, !!bool write-to-system: true, server: 198.51.100.8}\n",
       {"45683", "45684", "ctl45685", "s45686", "p45687", "ui45692", "write-to-system: true"}},
      {"tagged keys on provider entries",
       "!!int proxy-providers:\n"
       "  p: {type: http, url: 'http://127.0.0.1:1/p', !!int path: ./config.yaml}\n"
       "!!bool rule-providers:\n"
       "  r: {type: http, behavior: domain, url: 'http://127.0.0.1:1/r', !!float path: "
       ".core-config.key}\n",
       {"./config.yaml", ".core-config.key"}},
      {"one key spelled plain, quoted and tagged",
       "external-ui: .\n\"external-ui\": ./ui45688\n!!int external-ui: ./ui45689\n"
       "!!bool external-ui-url: 'http://127.0.0.1:1/ui45693'\n",
       {"ui45688", "ui45689", "ui45693"}},
      {"a repeated key", "external-ui: .\nexternal-ui: ./ui45680\n", {"ui45680"}},
  };
  // One application for all cases: each setup stops the session of the case before.
  CoreApp app;
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(app.setup(Json{{"configYaml", qz::testing::small_subscription() + c.part}}),
                IsOk());
    const auto stored = app.call("core_current_config");
    ASSERT_THAT(stored, IsOk());
    expect_safe("stored", stored->get<std::string>(), app.runtime_dir(), c.markers);

    // A session runs the stored text as it is (the last case shows it); the control-only
    // core runs a copy of it made anew.
    run_control_core(app);
    const bool last = &c == &cases[std::size(cases) - 1];
    if (last) {
      ASSERT_THAT(app.call("core_start"), IsOk());
    }
    const std::vector<std::string> configs = core_configs(app);
    ASSERT_EQ(configs.size(), seen + (last ? 2 : 1));
    expect_safe("control-only core", configs[seen], app.runtime_dir(), c.markers);
    if (last) {
      expect_safe("session", configs[seen + 1], app.runtime_dir(), c.markers);
    }
    seen = configs.size();
  }
}

TEST_F(HostileConfigTest, APlaintextStoredFileRunsOnlyInItsSafeForm) {
  // A stored file without the sealed form, as an older version left it or as anything that can
  // write the file leaves it: it is run only once the same keys are gone.
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  const fs::path kept = app.runtime_dir() / "providers" / "stored" / "proxies" / "own";
  std::string plain = qz::testing::small_subscription();
  plain.replace(plain.find("mixed-port: 7890"), 16,
                fmt::format("mixed-port: {}", pick_mixed_port()));
  plain += fmt::format(
      "external-controller-unix: ctl.sock\nexternal-ui: .\nallow-lan: true\nsocks-port: 45681\n"
      "listeners:\n  - {{name: open, type: mixed, port: 45671, listen: 0.0.0.0}}\n"
      "proxy-providers:\n"
      "  p: {{type: http, url: 'http://127.0.0.1:1/p', path: ./config.yaml}}\n"
      "  kept: {{type: http, url: 'http://127.0.0.1:1/k', path: '{}'}}\n"
      "!!int tunnels:\n  - tcp/udp,0.0.0.0:45690,198.51.100.7:80\n!!float secret: s45691\n"
      "!!bool rule-providers:\n"
      "  r: {{type: http, behavior: domain, url: 'http://127.0.0.1:1/r', !!int path: "
      ".core-config.key}}\n",
      kept.string());
  qz::testing::write_file(app.runtime_dir() / "config.yaml", plain);

  run_control_core(app);
  ASSERT_THAT(app.call("core_start"), IsOk());
  const std::vector<std::string> configs = core_configs(app);
  ASSERT_EQ(configs.size(), 2u);
  for (const std::string& text : configs) {
    expect_safe("a core's configuration", text, app.runtime_dir(),
                {"ctl.sock", "./config.yaml", "45671", "45681", "45690", "s45691",
                 ".core-config.key"});
    const YAML::Node root = YAML::Load(text);
    EXPECT_FALSE(root["allow-lan"].as<bool>(true));
    EXPECT_EQ(root["proxy-providers"]["kept"]["path"].as<std::string>(), kept.string());
    EXPECT_EQ(root["proxy-groups"].size(), 4u);  // The rest stays.
  }
}

TEST_F(HostileConfigTest, AReplacedConfigurationIsStoredAndRunOnlyInItsSafeForm) {
  // A configuration that the page hands over whole (a pasted one, or a page that is not what it
  // should be) is sealed and run only once the same keys are gone; its routing stays.
  CoreApp app;
  std::string text = qz::testing::small_subscription();
  text.replace(text.find("mixed-port: 7890"), 16,
               fmt::format("mixed-port: {}", pick_mixed_port()));
  text +=
      "external-controller-unix: ctl.sock\nexternal-ui: .\nsecret: s45694\nallow-lan: true\n"
      "bind-address: '*'\n"
      "listeners:\n  - {name: open, type: mixed, port: 45695, listen: 0.0.0.0}\n"
      "tunnels:\n  - tcp/udp,0.0.0.0:45696,198.51.100.7:80\n"
      "ntp: {enable: true, write-to-system: true, server: 198.51.100.8}\n"
      "proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', path: ./.core-config.key}\n"
      "!!int rule-providers:\n"
      "  r: {type: http, behavior: domain, url: 'http://127.0.0.1:1/r', path: ./config.yaml}\n";
  ASSERT_THAT(app.call("core_replace_config", Json{{"args", {{"configYaml", text}}}}), IsOk());
  const std::vector<std::string> markers = {"ctl.sock", "s45694", "45695", "45696",
                                            "write-to-system: true", ".core-config.key",
                                            "./config.yaml"};
  const auto stored = app.call("core_current_config");
  ASSERT_THAT(stored, IsOk());
  expect_safe("stored", stored->get<std::string>(), app.runtime_dir(), markers);

  run_control_core(app);
  ASSERT_THAT(app.call("core_start"), IsOk());
  const std::vector<std::string> configs = core_configs(app);
  ASSERT_EQ(configs.size(), 2u);
  for (const std::string& config : configs) {
    expect_safe("a core's configuration", config, app.runtime_dir(), markers);
    const YAML::Node root = YAML::Load(config);
    EXPECT_FALSE(root["allow-lan"].as<bool>(true));
    EXPECT_EQ(root["proxy-groups"].size(), 4u);
    EXPECT_EQ(root["rules"].size(), YAML::Load(text)["rules"].size());
  }

  // A text that is no YAML mapping keeps its error, and the stored file stays.
  EXPECT_FALSE(app.call("core_replace_config", Json{{"args", {{"configYaml", "a: [1"}}}}).has_value());
  EXPECT_EQ(app.call("core_current_config").value(), stored->get<std::string>());
}

}  // namespace
}  // namespace qz::commands
