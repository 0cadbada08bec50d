/*
 * Tests the desktop config-update path in three steps. rewrite_config_patch fills defaults into a
 * JSON patch and forces its sniffer, DNS and TUN blocks. prepare_config_update checks the session,
 * ports, TUN rights and chain-exit exclusions and returns a plan without changing the state.
 * apply_config_update_effects copies that plan into DesktopCoreState only for the same spawn and a
 * still-active session. The fixture gives a state with a fake child, a temporary runtime directory
 * and a setuid-mode core file. HeldPort occupies a loopback port so a test can force a requested
 * port to move.
 */
#include "core/desktop/config_update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config_crypto/config_crypto.h"
#include "core/desktop/core_binary.h"
#include "core/desktop/tun_rights.h"
#include "lib/headless_app.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;
using qz::testing::ErrorIs;
using qz::testing::FakeCoreChild;
using qz::testing::IsOk;

// Lets each case write its patch and expectation as JSON literals.
SortedJson parse(std::string_view text) { return SortedJson::parse(text); }

// A TCP listener on 127.0.0.1 holding a port of the core's range until it goes away.
class HeldPort {
 public:
  // Tries 31000, 31007, 31014 and so on below 41000, and keeps the first socket where both bind
  // and listen succeed. A socket that fails is closed before the next try. If none succeed, the
  // test is marked failed and port() returns 0.
  HeldPort() {
    for (std::uint16_t port = 31000; port < 41000; port += 7) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 1) == 0) {
        port_ = port;
        return;
      }
      ::close(fd_);
    }
    // Non-fatal, so the test goes on with port 0 and its later expectations report what went
    // wrong.
    ADD_FAILURE() << "no port to hold";
  }
  // Closing the socket frees the port again for later tests.
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The settings carry a DNS port, but no dns or tun block appears, so those blocks are only
// rewritten when the patch already has them. The whole result is compared, so no other key may be
// added.
TEST(ConfigPatchRewriteTest, AnEmptyPatchGetsTheDefaultsAndTheSniffer) {
  SortedJson patch = SortedJson::object();
  rewrite_config_patch(patch, {.mixed_port = 7899, .dns_port = 1053});
  EXPECT_EQ(patch, parse(R"({
    "allow-lan": false, "find-process-mode": "strict", "interface-name": "",
    "log-level": "warning", "mixed-port": 7899, "tcp-concurrent": true, "unified-delay": true,
    "sniffer": {"enable": true, "force-dns-mapping": true, "force-domain": [],
                "override-destination": false, "parse-pure-ip": true, "skip-domain": [],
                "sniff": {"HTTP": {"override-destination": false, "ports": ["80", "8080-8880"]},
                          "QUIC": {"ports": ["443", "8443"]},
                          "TLS": {"ports": ["443", "8443"]}}}})"));
}

// The sniffer case keeps skip-domain ["a"], the numeric TLS port 9443 and the non-object QUIC
// value 1. The first DNS case keeps enable false and its lists but sets listen from dns_port 1153.
// The TUN-mode DNS case ignores dns_port 80, listens on 1053, forces enable and fake-ip, and keeps
// only its own nameserver. The tun case resets stack, mtu and the route lists, and keeps enable.
TEST(ConfigPatchRewriteTest, FillsOnlyWhatIsMissingAndForcesTheRest) {
  struct Case {
    const char* what;
    std::string_view patch;
    ConfigPatchSettings settings;
    std::string_view expected_subset;  // Members of the result, compared whole.
  };
  const Case cases[] = {
      {"the page's own top-level values stay",
       R"({"allow-lan": true, "log-level": "debug", "mixed-port": "x", "interface-name": "en0"})",
       {.mixed_port = 7890},
       R"({"allow-lan": true, "log-level": "debug", "mixed-port": "x", "interface-name": "en0"})"},
      {"sniffer values are forced, lists and ports only filled",
       R"({"sniffer": {"enable": false, "skip-domain": ["a"],
                       "sniff": {"TLS": {"ports": [9443]}, "HTTP": {"ports": ["81"]}, "QUIC": 1}}})",
       {.mixed_port = 7890},
       R"({"sniffer": {"enable": true, "force-dns-mapping": true, "force-domain": [],
                       "override-destination": false, "parse-pure-ip": true, "skip-domain": ["a"],
                       "sniff": {"HTTP": {"override-destination": false, "ports": ["81"]},
                                 "QUIC": 1, "TLS": {"ports": [9443]}}}})"},
      {"a sniffer that is not an object stays",
       R"({"sniffer": false})",
       {.mixed_port = 7890},
       R"({"sniffer": false})"},
      {"DNS off outside TUN mode",
       R"({"dns": {"enable": false, "nameserver": ["a"], "ipv6": true}})",
       {.mixed_port = 7890, .dns_port = 1153, .dns_enabled = false},
       R"({"dns": {"enable": false, "ipv6": true, "listen": "0.0.0.0:1153", "nameserver": ["a"],
                   "prefer-h3": false, "respect-rules": false, "use-hosts": false,
                   "use-system-hosts": false}})"},
      {"DNS in TUN mode keeps its own lists",
       R"({"dns": {"enable": false, "enhanced-mode": "normal", "nameserver": ["tls://x"]}})",
       {.mixed_port = 7890, .dns_port = 80, .dns_enabled = false, .tun_mode = true},
       R"({"dns": {"default-nameserver": ["tls://223.5.5.5"], "direct-nameserver": [],
                   "enable": true, "enhanced-mode": "fake-ip", "fake-ip-filter": ["*", "+.lan",
                   "+.local", "time.*.com", "ntp.*.com", "+.market.xiaomi.com"],
                   "fake-ip-range": "198.18.0.1/16", "fallback": [], "ipv6": false,
                   "listen": "0.0.0.0:1053", "nameserver": ["tls://x"], "prefer-h3": false,
                   "proxy-server-nameserver": ["https://dns.alidns.com/dns-query",
                   "https://doh.pub/dns-query"], "respect-rules": false, "use-hosts": false,
                   "use-system-hosts": false}})"},
      {"the TUN block is forced; its enable stays",
       R"({"tun": {"enable": true, "stack": "system", "inet6-address": ["fdfe::1/126"],
                   "route-address": ["0.0.0.0/1"], "mtu": 9000}})",
       {.mixed_port = 7890},
       R"({"tun": {"auto-detect-interface": true, "auto-redirect": false, "auto-route": true,
                   "device": "Orvane", "dns-hijack": ["any:53"], "enable": true, "mtu": 1500,
                   "route-address": [], "route-exclude-address": [], "stack": "gvisor",
                   "strict-route": false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SortedJson patch = parse(c.patch);
    rewrite_config_patch(patch, c.settings);
    const SortedJson expected = parse(c.expected_subset);
    // Only the keys named in the expectation are checked, so any other keys the rewrite adds to
    // the patch go unchecked here.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(patch.at(key), value) << key;
    }
  }
}

// A top-level null, array, string or number comes back unchanged instead of being turned into an
// object.
TEST(ConfigPatchRewriteTest, AValueThatIsNoObjectIsLeftAlone) {
  for (std::string_view text : {"null", "[1,2]", "\"text\"", "5"}) {
    SortedJson patch = parse(text);
    rewrite_config_patch(patch, {.mixed_port = 7890});
    EXPECT_EQ(patch, parse(text));
  }
}

class PrepareConfigUpdateTest : public ::testing::Test {
 protected:
  // Pointing the development core directory at a path that does not exist means no development
  // binary is found unless a test sets one. Mode 04755 is 0755 plus the setuid bit, one half of
  // the TUN rights check.
  PrepareConfigUpdateTest() {
    set_dev_core_binary_dir_for_test(work_.path() / "no-dev-core");
    core_file_ = work_.path() / "mihomo";
    qz::testing::write_file(core_file_, "core");
    fs::permissions(core_file_, fs::perms(04755));
    state_.core_binary = core_file_;
    state_.runtime_dir = work_.path() / "runtime";
    state_.config_path = *state_.runtime_dir / "config.yaml";
    fs::create_directories(*state_.runtime_dir);
    state_.child = std::make_unique<FakeCoreChild>(&controls_);
    state_.session_active = true;
  }
  // The hooks are process-wide, so they are reset here and later tests get the default lookup.
  ~PrepareConfigUpdateTest() override {
    set_dev_core_binary_dir_for_test(std::nullopt);
    set_file_owner_hook_for_test({});
  }

  void grant_tun_rights() {
    // Reports owner 0 and group 80 for every path, which together with the setuid mode lets the
    // TUN rights check pass.
    set_file_owner_hook_for_test([](const fs::path&) { return FileOwner{0, 80}; });
  }
  void store_config(std::string_view yaml) {
    ASSERT_THAT(write_core_config(app_, *state_.runtime_dir, *state_.config_path, yaml), IsOk());
  }
  Result<ConfigUpdatePlan> prepare(std::string_view patch) {
    // Each call builds a fresh plan from the same state, so one test can prepare several patches
    // in turn.
    return prepare_config_update(state_, parse(patch), config_keys_for_reading(app_));
  }

  qz::testing::ScopedHome home_;
  qz::testing::TempDir work_;
  qz::testing::ScopedEnv no_override_{"ORVANE_CORE_BIN", std::nullopt};
  HeadlessApp app_;
  fs::path core_file_;
  // Declared before state_, so it is destroyed after the fake child that holds a pointer to it.
  FakeCoreChild::Controls controls_;
  DesktopCoreState state_ = DesktopCoreState::make_default();
};

// The port is busy only because the running core itself holds it, so it is kept as it is and the
// port-taken message is never logged. The plan also copies the controller address, the spawn id
// and a controller whose base URL is built from that address.
TEST_F(PrepareConfigUpdateTest, TheRunningCoresMixedPortIsKeptWithoutAProbe) {
  HeldPort held;  // The running core holds its port.
  state_.mixed_port = held.port();
  log::Capture capture;
  auto plan = prepare("{}");
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->patch.at("mixed-port"), held.port());
  EXPECT_EQ(plan->mixed_port, held.port());
  EXPECT_FALSE(capture.contains("已被占用"));
  EXPECT_EQ(plan->controller_addr, state_.controller_addr);
  EXPECT_EQ(plan->spawn_id, state_.child_spawn_id());
  EXPECT_EQ(plan->controller.base_url(), "http://" + state_.controller_addr);
}

TEST_F(PrepareConfigUpdateTest, ATakenPortMovesAndOddValuesStayAsSent) {
  HeldPort held;
  // A port held by someone else moves to a higher free port, and the patch is rewritten to match.
  // Port 80 is raised to at least 7890. A string, 70000 or -1 is passed on untouched with no
  // recorded port.
  auto moved = prepare(fmt::format(R"({{"mixed-port": {}}})", held.port()));
  ASSERT_THAT(moved, IsOk());
  ASSERT_TRUE(moved->mixed_port.has_value());
  EXPECT_GT(*moved->mixed_port, held.port());
  EXPECT_EQ(moved->patch.at("mixed-port"), *moved->mixed_port);

  auto low = prepare(R"({"mixed-port": 80})");
  ASSERT_THAT(low, IsOk());
  ASSERT_TRUE(low->mixed_port.has_value());
  EXPECT_GE(*low->mixed_port, 7890);
  EXPECT_EQ(low->patch.at("mixed-port"), *low->mixed_port);

  for (std::string_view odd :
       {R"({"mixed-port": "7891"})", R"({"mixed-port": 70000})", R"({"mixed-port": -1})"}) {
    SCOPED_TRACE(odd);
    auto plan = prepare(odd);
    ASSERT_THAT(plan, IsOk());
    EXPECT_FALSE(plan->mixed_port.has_value());
    EXPECT_EQ(plan->patch.at("mixed-port"), parse(odd).at("mixed-port"));
  }
  // The state's port changes only in the effects.
  EXPECT_EQ(state_.mixed_port, 7890);
}

TEST_F(PrepareConfigUpdateTest, DnsAndTunValuesAreRecorded) {
  // With the DNS port managed, the running core's 1153 is reused and written into listen.
  state_.dns_port = 1153;
  state_.dns_port_managed = true;
  auto off = prepare(R"({"dns": {"enable": false}})");
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ(off->dns_enabled, false);
  EXPECT_EQ(off->dns_port, 1153);  // Kept for the running core without a probe.
  EXPECT_EQ(off->patch.at("dns").at("listen"), "0.0.0.0:1153");
  EXPECT_EQ(off->tun, std::nullopt);

  // An enable of "yes" still counts as DNS on. The tun value is recorded only when enable is a
  // boolean, so 1 gives nullopt, as does a patch with no dns block.
  auto plain = prepare(R"({"dns": {"enable": "yes"}, "tun": {"enable": false}})");
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->dns_enabled, true);
  EXPECT_EQ(plain->tun, false);

  auto none = prepare(R"({"tun": {"enable": 1}})");
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->dns_enabled, std::nullopt);
  EXPECT_EQ(none->dns_port, std::nullopt);
  EXPECT_EQ(none->tun, std::nullopt);
}

TEST_F(PrepareConfigUpdateTest, TunOnExcludesTheChainExitProxysAddress) {
  grant_tun_rights();
  struct Case {
    const char* what;
    std::string_view config;
    SortedJson exclusion;
  };
  const Case cases[] = {
      {"a wrapped node dialled through its chain-raw copy",
       "proxies:\n"
       "  - {name: \"Orvane链式原始::hk\", type: ss, server: 198.51.100.1, port: 1}\n"
       "  - {name: hk, type: socks5, server: 203.0.113.9, port: 1080,"
       " dialer-proxy: \"Orvane链式原始::hk\"}\n",
       SortedJson::array({"203.0.113.9/32"})},
      {"the single chain proxy of earlier generations, IPv6",
       "proxies:\n  - {name: Orvane链式代理, type: http, server: \"2001:db8::1\", port: 8080}\n",
       SortedJson::array({"2001:db8::1/128"})},
      {"a chain exit proxy named by host",
       "proxies:\n  - {name: hk, type: http, server: up.example, port: 1,"
       " dialer-proxy: \"Orvane链式原始::hk\"}\n",
       SortedJson::array()},
      {"no chain", "proxies:\n  - {name: hk, type: ss, server: 198.51.100.1, port: 1}\n",
       SortedJson::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_config(c.config);
    log::Capture capture;
    auto plan = prepare(R"({"tun": {"enable": true, "route-exclude-address": ["10.0.0.0/8"]}})");
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(plan->tun, true);
    EXPECT_EQ(plan->patch.at("tun").at("route-exclude-address"), c.exclusion);
    EXPECT_TRUE(capture.contains(fmt::format("routeExcludeCount={}", c.exclusion.size())));
  }
}

TEST_F(PrepareConfigUpdateTest, TunOnFailsBeforeTheControllerIsAsked) {
  const std::string tun_patch = R"({"tun": {"enable": true}})";
  // Without the rights.
  EXPECT_THAT(prepare(tun_patch),
              ErrorIs("macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。"
                      "请先在TUN开关处完成授权。"));

  grant_tun_rights();
  // The config path is cleared while the runtime directory still exists, so its own error comes
  // first.
  state_.config_path.reset();
  EXPECT_THAT(prepare(tun_patch), ErrorIs("macOS核心配置路径缺失，无法补全TUN路由排除"));
  state_.runtime_dir.reset();
  EXPECT_THAT(prepare(tun_patch), ErrorIs("macOS核心目录缺失，无法补全TUN路由排除"));

  state_.runtime_dir = work_.path() / "runtime";
  state_.config_path = *state_.runtime_dir / "config.yaml";
  store_config("- a\n- b\n");
  EXPECT_THAT(prepare(tun_patch), ErrorIs("Mihomo YAML 顶层不是对象"));
  store_config("a: [\n");
  EXPECT_THAT(prepare(tun_patch), qz::testing::ErrorContains("解析Mihomo YAML失败："));

  // No binary recorded, no override, no development binary.
  state_.core_binary.reset();
  log::Capture capture;
  EXPECT_THAT(prepare(tun_patch), ErrorIs("macOS核心路径缺失，无法开启TUN"));
  // A development binary that fails its check is logged without its path.
  const fs::path dev_dir = work_.path() / "dev";
  qz::testing::write_file(dev_dir / "mihomo", "core");
  fs::permissions(dev_dir / "mihomo", fs::perms(0755));
  // The file holds 4 bytes while the manifest says 99, so the size check fails before any other
  // check.
  qz::testing::write_file(
      dev_dir / "core-manifest.json",
      R"({"binary":{"name":"mihomo","size":99,"sha256":")" + std::string(64, '0') + R"("}})");
  set_dev_core_binary_dir_for_test(dev_dir);
  EXPECT_THAT(prepare(tun_patch), ErrorIs("macOS核心路径缺失，无法开启TUN"));
  EXPECT_TRUE(
      capture.contains("开发核心路径解析失败 reason=\"核心文件大小校验失败：[local-path]\""));
  // Neither the error nor any log line may expose the development directory's path.
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find(dev_dir.string()), std::string::npos) << message;
  }
  // An override whose file exists is checked instead.
  qz::testing::ScopedEnv override_env("ORVANE_CORE_BIN", core_file_.string());
  // A valid config is stored so that only the binary lookup decides the outcome, and the
  // overridden file passes.
  store_config("proxies: []\n");
  EXPECT_THAT(prepare(tun_patch), IsOk());
}

TEST_F(PrepareConfigUpdateTest, OnlyARunningSessionIsPatched) {
  state_.session_active = false;  // A control-only core.
  // An inactive session is refused even for a null patch, before the patch is looked at.
  EXPECT_THAT(prepare("{}"), ErrorIs("macOS核心未运行"));
  EXPECT_THAT(prepare("null"), ErrorIs("macOS核心未运行"));
  // Once the fake child reports an exit status, prepare also drops the child from the state.
  controls_.exit_status = "exit status: 0";  // And then no core at all.
  EXPECT_THAT(prepare("{}"), ErrorIs("macOS核心未运行"));
  EXPECT_EQ(state_.child, nullptr);
}

TEST_F(PrepareConfigUpdateTest, ANullPatchIsSentAsItCame) {
  // A null patch gets no defaults and records no port or TUN change.
  auto plan = prepare("null");
  ASSERT_THAT(plan, IsOk());
  EXPECT_TRUE(plan->patch.is_null());
  EXPECT_EQ(plan->mixed_port, std::nullopt);
  EXPECT_EQ(plan->tun, std::nullopt);
}

TEST_F(PrepareConfigUpdateTest, EffectsAdoptThePlanOnlyForTheSameSpawn) {
  HeldPort held;
  state_.dns_port = 1153;
  auto plan = prepare(fmt::format(R"({{"mixed-port": {}, "dns": {{"enable": false}},
                                      "tun": {{"enable": false}}}})",
                                  held.port()));
  ASSERT_THAT(plan, IsOk());

  // The core was restarted meanwhile (same controller address and secret, another spawn).
  FakeCoreChild::Controls restarted;
  // A new child has a new spawn id, so the earlier plan no longer matches: the port stays 7890 and
  // tun_enabled stays true.
  state_.child = std::make_unique<FakeCoreChild>(&restarted);
  state_.tun_enabled = true;
  apply_config_update_effects(state_, *plan);
  EXPECT_EQ(state_.mixed_port, 7890);
  EXPECT_TRUE(state_.tun_enabled);

  // The same spawn: everything is adopted.
  auto second = prepare(fmt::format(R"({{"mixed-port": {}, "dns": {{"enable": false}},
                                        "tun": {{"enable": false}}}})",
                                    held.port()));
  ASSERT_THAT(second, IsOk());
  // Set so that adopting a plan with DNS off can be seen to clear it, while the port value 1153 is
  // still taken over.
  state_.dns_port_managed = true;
  apply_config_update_effects(state_, *second);
  EXPECT_EQ(state_.mixed_port, *second->mixed_port);
  EXPECT_EQ(state_.dns_port, 1153);
  EXPECT_FALSE(state_.dns_port_managed);
  EXPECT_FALSE(state_.tun_enabled);

  // A session that ended meanwhile is left alone too.
  grant_tun_rights();
  store_config("proxies: []\n");
  auto third = prepare(R"({"tun": {"enable": true}})");
  ASSERT_THAT(third, IsOk());
  // The plan matches the spawn, but the session is no longer active, so TUN stays off.
  state_.session_active = false;
  apply_config_update_effects(state_, *third);
  EXPECT_FALSE(state_.tun_enabled);
}

}  // namespace
}  // namespace qz::core
