#include "core/desktop/system_proxy.h"

#include <nlohmann/json.hpp>

#include "support/log.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

using ::qz::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;
using nlohmann::json;

constexpr std::string_view kCommitError = "** Error: Unable to commit changes to network database.";

json service(std::string_view name, std::string_view device, std::vector<std::string> dns = {},
             bool enabled = true) {
  return {{"name", name}, {"device", device}, {"dns", dns}, {"enabled", enabled}};
}

// The eight commands that point one service's proxies at 127.0.0.1:7890.
Calls enable_calls(const std::string& s) {
  return {{"-setautoproxystate", s, "off"},
          {"-setwebproxy", s, "127.0.0.1", "7890"},
          {"-setwebproxystate", s, "on"},
          {"-setsecurewebproxy", s, "127.0.0.1", "7890"},
          {"-setsecurewebproxystate", s, "on"},
          {"-setsocksfirewallproxy", s, "127.0.0.1", "7890"},
          {"-setsocksfirewallproxystate", s, "on"},
          {"-setproxybypassdomains", s, "localhost", "127.0.0.1", "::1", "*.local"}};
}

Calls disable_calls(const std::string& s) {
  return {{"-setautoproxystate", s, "off"},
          {"-setwebproxystate", s, "off"},
          {"-setsecurewebproxystate", s, "off"},
          {"-setsocksfirewallproxystate", s, "off"}};
}

Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Calls kList = {{"-listallnetworkservices"}};

class SystemProxyTest : public ::testing::Test {
 protected:
  SystemProxyTest() { reset_saved_dns_servers_for_test(); }
  ~SystemProxyTest() override { reset_saved_dns_servers_for_test(); }

  void set_services(json services, std::vector<std::string> failing = {}) {
    if (services.is_null()) services = json::array();
    qz::testing::write_file(state_dir() / "networksetup.json",
                            json{{"services", services}, {"fail", failing}}.dump());
  }
  // Rewrites one part of the stand-in's state, as the user or the system would.
  void edit_state(const std::function<void(json&)>& edit) {
    json state = networksetup_state();
    edit(state);
    qz::testing::write_file(state_dir() / "networksetup.json", state.dump());
  }
  void set_route(std::optional<std::string> default_interface, bool fail = false) {
    json route = {{"default", nullptr}, {"fail", fail}};
    if (default_interface) route["default"] = *default_interface;
    qz::testing::write_file(state_dir() / "route.json", route.dump());
  }
  json networksetup_state() const {
    return json::parse(qz::testing::read_file(state_dir() / "networksetup.json"));
  }
  // The stand-in's record of one service.
  json service_state(std::string_view name) const {
    const json state = networksetup_state();
    for (const json& s : state["services"]) {
      if (s["name"] == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    return json();
  }
  std::vector<std::string> dns_of(std::string_view name) const {
    return service_state(name)["dns"].get<std::vector<std::string>>();
  }
  Calls calls() const { return qz::testing::recorded_calls(state_dir(), "networksetup"); }
  Calls route_calls() const { return qz::testing::recorded_calls(state_dir(), "route"); }
  void forget_calls() const {
    std::filesystem::remove(state_dir() / "networksetup.calls");
    std::filesystem::remove(state_dir() / "route.calls");
  }
  std::filesystem::path state_dir() const { return home_.tool_state_dir(); }

  qz::testing::ScopedHome home_;
  log::Capture log_;
};

TEST_F(SystemProxyTest, ListsOnlyEnabledServicesWithoutTheHeader) {
  set_services({service("Wi-Fi", "en0"), service("USB LAN", "en5", {}, false),
                service("Thunderbolt Bridge", "bridge0")});
  EXPECT_THAT(list_network_services(),
              ::testing::Optional(ElementsAre("Wi-Fi", "Thunderbolt Bridge")));
}

TEST_F(SystemProxyTest, ToolErrorsNameTheArgumentsAndStandardError) {
  set_services({service("Wi-Fi", "en0")}, {"-getdnsservers"});
  EXPECT_THAT(run_networksetup({"-getdnsservers", "Wi-Fi"}),
              ErrorIs(std::string("networksetup [\"-getdnsservers\", \"Wi-Fi\"] 失败：") +
                      std::string(kCommitError)));
  qz::testing::TempDir empty;
  qz::testing::ScopedEnv no_tools("QZ_TEST_TOOLS_DIR", empty.path().string());
  EXPECT_THAT(run_networksetup({"-listallnetworkservices"}),
              ErrorIs("执行networksetup失败：No such file or directory (os error 2)"));
}

TEST_F(SystemProxyTest, EnablePointsEveryEnabledServiceAtTheMixedPort) {
  set_services(
      {service("Wi-Fi", "en0"), service("USB LAN", "en5", {}, false), service("Ethernet", "en1")});
  enable_desktop_system_proxy(7890);
  EXPECT_THAT(calls(),
              ElementsAreArray(concat({kList, enable_calls("Wi-Fi"), enable_calls("Ethernet")})));
  for (const char* name : {"Wi-Fi", "Ethernet"}) {
    SCOPED_TRACE(name);
    const json s = service_state(name);
    EXPECT_EQ(s["auto"], false);
    for (const char* kind : {"web", "secure", "socks"}) {
      EXPECT_EQ(s[kind], (json{{"host", "127.0.0.1"}, {"port", 7890}, {"on", true}})) << kind;
    }
    EXPECT_EQ(s["bypass"], (json{"localhost", "127.0.0.1", "::1", "*.local"}));
  }
  EXPECT_EQ(service_state("USB LAN")["web"]["on"], false);
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(SystemProxyTest, EnableStopsAtTheFirstFailingCommand) {
  set_services({service("Wi-Fi", "en0"), service("Ethernet", "en1")}, {"-setwebproxy Wi-Fi"});
  enable_desktop_system_proxy(7890);
  const Calls wifi = enable_calls("Wi-Fi");
  EXPECT_THAT(calls(), ElementsAre(kList[0], wifi[0], wifi[1]));
  EXPECT_THAT(log_.messages(),
              ElementsAre(std::string("macOS系统代理设置失败，核心仍会以本地代理运行：networksetup "
                                      "[\"-setwebproxy\", \"Wi-Fi\", \"127.0.0.1\", \"7890\"] "
                                      "失败：") +
                          std::string(kCommitError)));
  EXPECT_EQ(log_.records().front().level, log::Level::kWarn);
  EXPECT_EQ(log_.records().front().target, "orvane_client_react_lib::core::desktop");
}

TEST_F(SystemProxyTest, EnableWithoutServicesOrListingWarns) {
  set_services({service("USB LAN", "en5", {}, false)});
  enable_desktop_system_proxy(7890);
  set_services({service("Wi-Fi", "en0")}, {"-listallnetworkservices"});
  enable_desktop_system_proxy(7890);
  EXPECT_THAT(calls(), ElementsAre(kList[0], kList[0]));
  EXPECT_THAT(log_.messages(),
              ElementsAre("macOS系统代理设置失败，核心仍会以本地代理运行：没有可用网络服务",
                          std::string("macOS系统代理设置失败，核心仍会以本地代理运行：networksetup "
                                      "[\"-listallnetworkservices\"] 失败：") +
                              std::string(kCommitError)));
}

TEST_F(SystemProxyTest, DisableSwitchesAllFourOffOnEveryServiceAndKeepsTheHosts) {
  set_services({service("Wi-Fi", "en0"), service("Ethernet", "en1")});
  enable_desktop_system_proxy(7890);
  forget_calls();
  disable_desktop_system_proxy();
  EXPECT_THAT(calls(),
              ElementsAreArray(concat({kList, disable_calls("Wi-Fi"), disable_calls("Ethernet")})));
  const json s = service_state("Ethernet");
  EXPECT_EQ(s["web"], (json{{"host", "127.0.0.1"}, {"port", 7890}, {"on", false}}));
  EXPECT_EQ(s["socks"]["on"], false);
  EXPECT_EQ(s["bypass"].size(), 4u);
}

TEST_F(SystemProxyTest, DisableRunsEveryCommandEvenWhenEachFailsAndLogsNothing) {
  set_services({service("Wi-Fi", "en0"), service("Ethernet", "en1")},
               {"-setautoproxystate", "-setwebproxystate", "-setsecurewebproxystate",
                "-setsocksfirewallproxystate"});
  disable_desktop_system_proxy();
  EXPECT_THAT(calls(),
              ElementsAreArray(concat({kList, disable_calls("Wi-Fi"), disable_calls("Ethernet")})));
  // Nothing enabled: nothing to do, nothing logged.
  set_services({service("USB LAN", "en5", {}, false)});
  disable_desktop_system_proxy();
  EXPECT_THAT(log_.messages(), IsEmpty());
  // Only a failed listing is worth a line.
  set_services({}, {"-listallnetworkservices"});
  disable_desktop_system_proxy();
  EXPECT_THAT(log_.messages(), ElementsAre(std::string("macOS系统代理关闭失败：networksetup "
                                                       "[\"-listallnetworkservices\"] 失败：") +
                                           std::string(kCommitError)));
}

TEST_F(SystemProxyTest, ParsesTheDefaultRouteInterface) {
  struct Case {
    std::string_view output;
    std::optional<std::string> interface;
  };
  const Case cases[] = {
      {"   route to: default\ndestination: default\n  interface: en0\n      flags: <UP>\n", "en0"},
      {"  interface: utun4\n  interface: en0\n", "utun4"},
      {"interface:en7", "en7"},
      {"interface:   \n", ""},
      {"   route to: default\ndestination: default\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_default_route_interface(c.output), c.interface);
  }
}

TEST_F(SystemProxyTest, PrimaryServiceFollowsTheDefaultRouteElseTheFirstService) {
  struct Case {
    std::string_view name;
    json services;
    std::optional<std::string> route_interface;
    bool route_fails;
    std::vector<std::string> failing;
    std::string expected;
  };
  const json wifi = service("Wi-Fi", "en0");
  const json ethernet = service("Ethernet", "en1");
  const Case cases[] = {
      {"the route's device", {wifi, ethernet}, "en1", false, {}, "Ethernet"},
      // The match is on the text, so en1 also matches a block naming en10; the first wins.
      {"text match", {service("Dock", "en10"), ethernet}, "en1", false, {}, "Dock"},
      {"tunnel interface", {wifi, ethernet}, "utun4", false, {}, "Wi-Fi"},
      {"no default route", {ethernet, wifi}, std::nullopt, false, {}, "Ethernet"},
      {"route fails", {wifi, ethernet}, "en1", true, {}, "Wi-Fi"},
      {"order fails", {wifi, ethernet}, "en1", false, {"-listnetworkserviceorder"}, "Wi-Fi"},
      {"disabled first", {service("Off", "en1", {}, false), wifi}, "en9", false, {}, "Wi-Fi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_services(c.services, c.failing);
    set_route(c.route_interface, c.route_fails);
    EXPECT_EQ(primary_network_service(), c.expected);
  }
  set_services({service("Off", "en0", {}, false)});
  set_route("utun4");
  EXPECT_THAT(primary_network_service(), ErrorIs("没有可用网络服务"));
  set_services({wifi}, {"-listallnetworkservices", "-listnetworkserviceorder"});
  EXPECT_THAT(primary_network_service(), ErrorIs("没有可用网络服务"));
}

TEST_F(SystemProxyTest, TunDnsGoesAfterTheServersAndTheRestorePutsThemBack) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> after_set;
    Calls set_writes;  // The -setdnsservers runs of the set.
    Calls restore_writes;
  };
  const Case cases[] = {
      {{},
       {"223.5.5.5"},
       {{"-setdnsservers", "Wi-Fi", "223.5.5.5"}},
       {{"-setdnsservers", "Wi-Fi", "Empty"}}},
      {{"10.0.0.1", "10.0.0.2"},
       {"10.0.0.1", "10.0.0.2", "223.5.5.5"},
       {{"-setdnsservers", "Wi-Fi", "10.0.0.1", "10.0.0.2", "223.5.5.5"}},
       {{"-setdnsservers", "Wi-Fi", "10.0.0.1", "10.0.0.2"}}},
      // Already holding the TUN server: the set writes nothing.
      {{"223.5.5.5", "10.0.0.1"},
       {"223.5.5.5", "10.0.0.1"},
       {},
       {{"-setdnsservers", "Wi-Fi", "223.5.5.5", "10.0.0.1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.own));
    reset_saved_dns_servers_for_test();
    set_services({service("Wi-Fi", "en0", c.own), service("Ethernet", "en1")});
    set_route("en0");
    forget_calls();
    set_macos_system_dns_for_tun();
    EXPECT_EQ(dns_of("Wi-Fi"), c.after_set);
    EXPECT_EQ(saved_dns_servers(), (SavedDnsServers{"Wi-Fi", c.own}));
    const Calls lookups = {{"-listnetworkserviceorder"}, {"-getdnsservers", "Wi-Fi"}};
    EXPECT_THAT(calls(), ElementsAreArray(concat({lookups, c.set_writes})));
    EXPECT_THAT(route_calls(), ElementsAre(ElementsAre("-n", "get", "default")));
    forget_calls();
    restore_macos_system_dns();
    EXPECT_EQ(dns_of("Wi-Fi"), c.own);
    EXPECT_THAT(calls(), ElementsAreArray(c.restore_writes));
    EXPECT_THAT(route_calls(), IsEmpty());
    EXPECT_EQ(saved_dns_servers(), std::nullopt);
  }
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(SystemProxyTest, RestoreWithNothingSavedRunsNothing) {
  set_services({service("Wi-Fi", "en0", {"10.0.0.1"})});
  restore_macos_system_dns();
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_THAT(route_calls(), IsEmpty());
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"10.0.0.1"}));
  // Not even without any service.
  set_services({});
  EXPECT_THAT(apply_system_dns(true), ::qz::testing::IsOk());
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(SystemProxyTest, DnsFailuresAreLoggedAndSaveNothingWrong) {
  set_services({service("Wi-Fi", "en0", {"10.0.0.1"})}, {"-getdnsservers"});
  set_route("en0");
  set_macos_system_dns_for_tun();
  EXPECT_EQ(saved_dns_servers(), std::nullopt);
  set_services({});
  set_macos_system_dns_for_tun();
  EXPECT_THAT(log_.messages(),
              ElementsAre(std::string("macOS TUN系统DNS设置失败：networksetup [\"-getdnsservers\", "
                                      "\"Wi-Fi\"] 失败：") +
                              std::string(kCommitError),
                          "macOS TUN系统DNS设置失败：没有可用网络服务"));
}

TEST_F(SystemProxyTest, FailedRestoreKeepsTheServersForTheNextRestore) {
  set_services({service("Wi-Fi", "en0", {"10.0.0.1"})});
  set_route("en0");
  set_macos_system_dns_for_tun();
  edit_state([](json& s) { s["fail"] = {"-setdnsservers"}; });
  restore_macos_system_dns();
  EXPECT_THAT(log_.messages(),
              ElementsAre(std::string("macOS系统DNS恢复失败：networksetup [\"-setdnsservers\", "
                                      "\"Wi-Fi\", \"10.0.0.1\"] 失败：") +
                          std::string(kCommitError)));
  EXPECT_EQ(saved_dns_servers(), (SavedDnsServers{"Wi-Fi", {"10.0.0.1"}}));
  edit_state([](json& s) { s["fail"] = json::array(); });
  restore_macos_system_dns();
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(saved_dns_servers(), std::nullopt);
}

TEST_F(SystemProxyTest, RestoreGoesBackToTheServiceTheServersCameFromOnce) {
  set_services({service("Wi-Fi", "en0", {"10.0.0.1"}), service("Ethernet", "en1", {"10.1.1.1"})});
  set_route("en0");
  set_macos_system_dns_for_tun();
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"10.0.0.1", "223.5.5.5"}));

  // The network changes during the session: Ethernet now carries the default route. A set
  // again (a live update) keeps to the service that was saved.
  set_route("en1");
  forget_calls();
  set_macos_system_dns_for_tun();
  EXPECT_THAT(calls(),
              ElementsAre(ElementsAre("-setdnsservers", "Wi-Fi", "10.0.0.1", "223.5.5.5")));

  forget_calls();
  restore_macos_system_dns();
  EXPECT_THAT(calls(), ElementsAre(ElementsAre("-setdnsservers", "Wi-Fi", "10.0.0.1")));
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(dns_of("Ethernet"), (std::vector<std::string>{"10.1.1.1"}));

  // Once: a later stop or non-TUN start writes nothing over what the user sets next.
  edit_state([](json& s) { s["services"][0]["dns"] = {"9.9.9.9"}; });
  forget_calls();
  restore_macos_system_dns();
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"9.9.9.9"}));

  // The next TUN session saves the servers as they are now, on today's primary service.
  set_route("en0");
  set_macos_system_dns_for_tun();
  EXPECT_EQ(saved_dns_servers(), (SavedDnsServers{"Wi-Fi", {"9.9.9.9"}}));
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"9.9.9.9", "223.5.5.5"}));
  restore_macos_system_dns();
  EXPECT_EQ(dns_of("Wi-Fi"), (std::vector<std::string>{"9.9.9.9"}));
  EXPECT_THAT(log_.messages(), IsEmpty());
}

}  // namespace
}  // namespace qz::core
