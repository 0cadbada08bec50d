// The macOS system proxy and the TUN DNS, driven through "/usr/sbin/networksetup" and
// "/sbin/route" (the SystemTools seam).
//
// The four public operations return nothing: every failure is logged at Warn level under the
// desktop target and swallowed, so a system setting never fails a start, a stop or a live
// update. They block the calling thread while the tools run and never take the core-state
// lock. Typical use: a TUN session started: disable_desktop_system_proxy() and then
// set_macos_system_dns_for_tun(); a session without TUN started: restore_macos_system_dns()
// and then enable_desktop_system_proxy(port); a session ended: disable_desktop_system_proxy()
// and then restore_macos_system_dns().
//
// The DNS servers are saved process-wide, behind their own lock, together with the name of
// the service they were read from: the first TUN set while nothing is saved reads and saves
// them; a restore writes them back to that same service once and then forgets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz::core {

// Points the web, secure web and SOCKS proxies of every enabled network service at
// 127.0.0.1:`port` (automatic proxy configuration off, the bypass list set). Stops at the
// first failing command; nothing already set is undone.
void enable_desktop_system_proxy(std::uint16_t port);

// Switches the automatic, web, secure web and SOCKS proxies off on every enabled service;
// every command runs even when an earlier one failed.
void disable_desktop_system_proxy();

// Saves the primary service's DNS servers when nothing is saved, and adds the TUN DNS server
// after them.
void set_macos_system_dns_for_tun();

// Writes the saved DNS servers back to the service they were saved from and forgets them;
// does nothing when nothing is saved.
void restore_macos_system_dns();

// ---- Building blocks (exposed for tests) ---------------------------------------------

// Runs networksetup with `args` (no shell) and returns its standard output; fails with
// "执行networksetup失败：{}" or "networksetup [\"a\", \"b\"] 失败：{}".
Result<std::string> run_networksetup(const std::vector<std::string>& args);

// The enabled network services, trimmed, in networksetup's order.
Result<std::vector<std::string>> list_network_services();

// The interface named on the first "interface:" line of a "route -n get default" answer.
std::optional<std::string> parse_default_route_interface(std::string_view output);

// The service that carries the default route, else the first enabled service; fails with
// "没有可用网络服务".
Result<std::string> primary_network_service();

// The common body of the two DNS operations: `restore` true restores, false sets.
Status apply_system_dns(bool restore);

// The saved DNS servers and the service they came from.
struct SavedDnsServers {
  std::string service;
  std::vector<std::string> servers;  // Possibly empty: the service had none of its own.

  bool operator==(const SavedDnsServers&) const = default;
};

// A copy of what is saved now.
std::optional<SavedDnsServers> saved_dns_servers();

#ifdef QZ_TEST_HOOKS
// Forgets the saved DNS servers, so each test starts as a fresh process does.
void reset_saved_dns_servers_for_test();
#endif

}  // namespace qz::core
