#include "core/desktop/system_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/config/defaults.h"
#include "core/desktop/core_binary.h"
#include "support/log.h"
#include "support/system_tools.h"
#include "support/text.h"

namespace qz::core {
namespace {

constexpr std::string_view kPlatform = "macOS";
constexpr std::string_view kProxyHost = "127.0.0.1";
constexpr std::string_view kBypassDomains[] = {"localhost", "127.0.0.1", "::1", "*.local"};

constexpr std::string_view kStartFailed = "执行networksetup失败：{}";
constexpr std::string_view kToolFailed = "networksetup {} 失败：{}";
constexpr std::string_view kNoService = "没有可用网络服务";
constexpr std::string_view kEnableFailed = "{}系统代理设置失败，核心仍会以本地代理运行：{}";
constexpr std::string_view kDisableFailed = "{}系统代理关闭失败：{}";
constexpr std::string_view kRestoreFailed = "macOS系统DNS恢复失败：{}";
constexpr std::string_view kTunDnsFailed = "macOS TUN系统DNS设置失败：{}";

constexpr std::string_view kListHeader = "An asterisk";
constexpr std::string_view kNoDnsServers = "There aren't any DNS Servers set on";
constexpr std::string_view kInterfacePrefix = "interface:";
constexpr std::string_view kDevicePrefix = "Device: ";
constexpr std::string_view kClearDnsServers = "Empty";

// The saved DNS servers: written by the first TUN set while nothing is saved, forgotten by the
// restore that has written them back. The lock is taken only to read or write the value,
// never while a tool runs.
std::mutex saved_dns_mutex;
std::optional<SavedDnsServers> saved_dns;  // Guarded by saved_dns_mutex.

// ["a", "b"]
std::string quoted_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += args[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The service named in the block of "-listnetworkserviceorder" that lists `interface`, if any.
std::optional<std::string> service_for_interface(std::string_view order,
                                                 std::string_view interface) {
  const std::string device = std::string(kDevicePrefix) + std::string(interface);
  std::size_t start = 0;
  while (start <= order.size()) {
    std::size_t end = order.find("\n\n", start);
    if (end == std::string_view::npos) end = order.size();
    const std::string_view block = order.substr(start, end - start);
    if (block.find(device) != std::string_view::npos) {
      for (std::string_view raw : split_lines(block)) {
        const std::string_view line = trim(raw);
        if (!line.starts_with('(')) continue;
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(blank + 1));
        if (!name.empty()) return std::string(name);
      }
    }
    if (end == order.size()) break;
    start = end + 2;
  }
  return std::nullopt;
}

std::optional<std::string> default_route_service() {
  auto route = system_tools().run(Tool::kRoute, {"-n", "get", "default"});
  if (!route || !route->success()) return std::nullopt;
  const auto interface = parse_default_route_interface(utf8_lossy(route->stdout_text));
  if (!interface) return std::nullopt;
  auto order = run_networksetup({"-listnetworkserviceorder"});
  if (!order) return std::nullopt;
  return service_for_interface(*order, *interface);
}

// The servers a "-getdnsservers" answer lists; none for networksetup's "none set" sentence.
std::vector<std::string> parse_dns_servers(std::string_view output) {
  std::vector<std::string> servers;
  const std::string_view text = trim(output);
  if (text.empty() || text.starts_with(kNoDnsServers)) return servers;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (!line.empty()) servers.emplace_back(line);
  }
  return servers;
}

Status set_tun_dns() {
  std::optional<SavedDnsServers> saved = saved_dns_servers();
  if (!saved) {
    auto service = primary_network_service();
    if (!service) return fail(service.error());
    auto current = run_networksetup({"-getdnsservers", *service});
    if (!current) return fail(current.error());
    SavedDnsServers fresh{*service, parse_dns_servers(*current)};
    std::lock_guard lock(saved_dns_mutex);
    // Another set may have saved meanwhile; the first saved value stays.
    if (!saved_dns) saved_dns = std::move(fresh);
    saved = saved_dns;
  }
  // While something is saved the TUN server goes onto the service it was saved from, so the
  // restore undoes exactly what was changed even when the primary service has changed since.
  const std::string_view tun_server = config::kTunDnsServer;
  if (std::ranges::find(saved->servers, tun_server) != saved->servers.end()) return {};
  std::vector<std::string> args = {"-setdnsservers", saved->service};
  args.insert(args.end(), saved->servers.begin(), saved->servers.end());
  args.emplace_back(tun_server);
  auto set = run_networksetup(args);
  if (!set) return fail(set.error());
  return {};
}

Status restore_dns() {
  const std::optional<SavedDnsServers> saved = saved_dns_servers();
  if (!saved) return {};
  std::vector<std::string> args = {"-setdnsservers", saved->service};
  if (saved->servers.empty()) {
    args.emplace_back(kClearDnsServers);
  } else {
    args.insert(args.end(), saved->servers.begin(), saved->servers.end());
  }
  // A failed write keeps the servers saved, so the next restore can still put them back.
  auto set = run_networksetup(args);
  if (!set) return fail(set.error());
  std::lock_guard lock(saved_dns_mutex);
  if (saved_dns == saved) saved_dns.reset();
  return {};
}

}  // namespace

Result<std::string> run_networksetup(const std::vector<std::string>& args) {
  auto run = system_tools().run(Tool::kNetworksetup, args);
  if (!run) return fail(fmt::format(fmt::runtime(kStartFailed), run.error()));
  if (!run->success()) {
    return fail(fmt::format(fmt::runtime(kToolFailed), quoted_arg_list(args),
                            trim(utf8_lossy(run->stderr_text))));
  }
  return utf8_lossy(run->stdout_text);
}

Result<std::vector<std::string>> list_network_services() {
  auto output = run_networksetup({"-listallnetworkservices"});
  if (!output) return fail(output.error());
  std::vector<std::string> services;
  for (std::string_view raw : split_lines(*output)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with(kListHeader) || line.starts_with('*')) continue;
    services.emplace_back(line);
  }
  return services;
}

std::optional<std::string> parse_default_route_interface(std::string_view output) {
  for (std::string_view raw : split_lines(output)) {
    const std::string_view line = trim(raw);
    if (line.starts_with(kInterfacePrefix)) {
      return std::string(trim(line.substr(kInterfacePrefix.size())));
    }
  }
  return std::nullopt;
}

Result<std::string> primary_network_service() {
  if (auto service = default_route_service()) return *service;
  auto services = list_network_services();
  if (!services || services->empty()) return fail(std::string(kNoService));
  return services->front();
}

Status apply_system_dns(bool restore) { return restore ? restore_dns() : set_tun_dns(); }

std::optional<SavedDnsServers> saved_dns_servers() {
  std::lock_guard lock(saved_dns_mutex);
  return saved_dns;
}

#ifdef QZ_TEST_HOOKS
void reset_saved_dns_servers_for_test() {
  std::lock_guard lock(saved_dns_mutex);
  saved_dns.reset();
}
#endif

void enable_desktop_system_proxy(std::uint16_t port) {
  const auto report = [](std::string_view error) {
    log::warn(kDesktopLogTarget, fmt::format(fmt::runtime(kEnableFailed), kPlatform, error));
  };
  auto services = list_network_services();
  if (!services) return report(services.error());
  if (services->empty()) return report(kNoService);
  const std::string host(kProxyHost);
  const std::string port_text = std::to_string(port);
  for (const std::string& service : *services) {
    std::vector<std::string> bypass = {"-setproxybypassdomains", service};
    bypass.insert(bypass.end(), std::begin(kBypassDomains), std::end(kBypassDomains));
    const std::vector<std::vector<std::string>> commands = {
        {"-setautoproxystate", service, "off"},
        {"-setwebproxy", service, host, port_text},
        {"-setwebproxystate", service, "on"},
        {"-setsecurewebproxy", service, host, port_text},
        {"-setsecurewebproxystate", service, "on"},
        {"-setsocksfirewallproxy", service, host, port_text},
        {"-setsocksfirewallproxystate", service, "on"},
        bypass,
    };
    for (const auto& args : commands) {
      if (auto run = run_networksetup(args); !run) return report(run.error());
    }
  }
}

void disable_desktop_system_proxy() {
  auto services = list_network_services();
  if (!services) {
    log::warn(kDesktopLogTarget,
              fmt::format(fmt::runtime(kDisableFailed), kPlatform, services.error()));
    return;
  }
  for (const std::string& service : *services) {
    for (const char* state : {"-setautoproxystate", "-setwebproxystate", "-setsecurewebproxystate",
                              "-setsocksfirewallproxystate"}) {
      // Each switch-off runs whatever the others did; a failure here is not worth a line.
      (void)run_networksetup({state, service, "off"});
    }
  }
}

void set_macos_system_dns_for_tun() {
  if (auto set = apply_system_dns(false); !set) {
    log::warn(kDesktopLogTarget, fmt::format(fmt::runtime(kTunDnsFailed), set.error()));
  }
}

void restore_macos_system_dns() {
  if (auto restored = apply_system_dns(true); !restored) {
    log::warn(kDesktopLogTarget, fmt::format(fmt::runtime(kRestoreFailed), restored.error()));
  }
}

}  // namespace qz::core
