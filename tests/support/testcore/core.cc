#include "core.h"

#include <unistd.h>

#include <thread>

#include "core_log.h"
#include "net.h"
#include "text.h"

namespace qz::testcore {
namespace {

std::string stack_name(const Json& tun) {
  const std::string stack = lower(tun.value("stack", std::string("gvisor")));
  if (stack == "system") return "System";
  if (stack == "mixed") return "Mixed";
  return "gVisor";
}

bool is_integer(const Json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

}  // namespace

Core::Core(Switches s, std::unique_ptr<CoreModel> m)
    : switches(std::move(s)), model(std::move(m)), mixed(*model, tracker) {}

void Core::apply_mixed(int port) {
  std::lock_guard lock(mutex_);
  General g = model->general();
  g.mixed_port = mixed.recreate(port, switches.fail_mixed);
  model->set_general(g);
}

void Core::apply_tun(const Json& tun) {
  std::lock_guard lock(mutex_);
  General g = model->general();
  if (tun == g.tun) return;
  g.tun = tun;
  if (tun.value("enable", false)) {
    if (switches.fail_tun) {
      log_error("Start TUN listening error: " + *switches.fail_tun);
      g.tun["enable"] = false;
    } else {
      const std::string device = tun.value("device", std::string(""));
      log_info("[TUN] Tun adapter listening at: " + (device.empty() ? "utun" : device) +
               "([198.18.0.1/30],[]), mtu: " + std::to_string(tun.value("mtu", 9000)) +
               ", auto route: " + (tun.value("auto-route", true) ? "true" : "false") +
               ", auto redir: " + (tun.value("auto-redirect", false) ? "true" : "false") +
               ", ip stack: " + stack_name(tun));
    }
  }
  model->set_general(g);
}

void Core::start_dns(const std::string& listen) {
  std::lock_guard lock(mutex_);
  dns_listen = listen;
  if (listen.empty()) return;
  for (const bool udp : {true, false}) {
    const std::string net = udp ? "UDP" : "TCP";
    if (switches.fail_dns) {
      log_error("Start DNS server(" + net + ") error: listen " + lower(net) + " " + listen + ": " +
                *switches.fail_dns);
      continue;
    }
    const auto fd = udp ? listen_udp(listen) : listen_tcp(listen);
    if (!fd) {
      log_error("Start DNS server(" + net + ") error: " + fd.error());
      continue;
    }
    dns_fds_.push_back(*fd);
    log_info("DNS server(" + net + ") listening at: " + listen);
  }
}

void Core::log_listener_failure(const std::string& kind) {
  if (kind == "mixed") {
    const int port = model->general().mixed_port;
    log_error("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + std::to_string(port) +
              ": " + kAddressInUse);
    apply_mixed(0);
  } else if (kind == "dns") {
    const std::string listen = dns_listen.empty() ? "0.0.0.0:1053" : dns_listen;
    log_error("Start DNS server(UDP) error: listen udp " + listen + ": " + kAddressInUse);
  } else {
    log_error(std::string("Start TUN listening error: ") +
              (kind == "route" ? kTunRouteError : kTunDefaultError));
    std::lock_guard lock(mutex_);
    General g = model->general();
    g.tun["enable"] = false;
    model->set_general(g);
  }
}

void Core::answered() {
  if (!switches.late_error_ms) return;
  std::call_once(first_answer_, [this] {
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(*switches.late_error_ms));
      log_listener_failure(switches.late_error_kind);
    }).detach();
  });
}

Status Core::patch_configs(const Json& patch) {
  if (patch.is_null()) return {};
  if (!patch.is_object()) return fail("not an object");
  // Every value is checked first: a patch with one bad value changes nothing.
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}) {
    if (patch.contains(key) && !patch[key].is_null() && !is_integer(patch[key])) {
      return fail(key);
    }
  }
  for (const char* key : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent"}) {
    if (patch.contains(key) && !patch[key].is_null() && !patch[key].is_boolean()) return fail(key);
  }
  for (const char* key : {"bind-address", "interface-name"}) {
    if (patch.contains(key) && !patch[key].is_null() && !patch[key].is_string()) return fail(key);
  }
  if (patch.contains("mode") && !patch["mode"].is_null()) {
    if (!patch["mode"].is_string()) return fail("mode");
    const std::string mode = lower(patch["mode"].get<std::string>());
    if (mode != "rule" && mode != "global" && mode != "direct") return fail("mode");
  }
  if (patch.contains("log-level") && !patch["log-level"].is_null()) {
    if (!patch["log-level"].is_string() || !parse_level(patch["log-level"].get<std::string>())) {
      return fail("log-level");
    }
  }
  if (patch.contains("tun") && !patch["tun"].is_null()) {
    if (!patch["tun"].is_object()) return fail("tun");
    if (patch["tun"].contains("enable") && !patch["tun"]["enable"].is_boolean()) return fail("tun");
  }

  {
    std::lock_guard lock(mutex_);
    General g = model->general();
    const auto take_int = [&](const char* key, int& field) {
      if (patch.contains(key) && is_integer(patch[key])) field = patch[key].get<int>();
    };
    take_int("port", g.port);
    take_int("socks-port", g.socks_port);
    take_int("redir-port", g.redir_port);
    take_int("tproxy-port", g.tproxy_port);
    const auto take_bool = [&](const char* key, bool& field) {
      if (patch.contains(key) && patch[key].is_boolean()) field = patch[key].get<bool>();
    };
    take_bool("allow-lan", g.allow_lan);
    take_bool("ipv6", g.ipv6);
    take_bool("sniffing", g.sniffing);
    take_bool("tcp-concurrent", g.tcp_concurrent);
    if (patch.contains("bind-address") && patch["bind-address"].is_string()) {
      g.bind_address = patch["bind-address"].get<std::string>();
    }
    if (patch.contains("interface-name") && patch["interface-name"].is_string()) {
      g.interface_name = patch["interface-name"].get<std::string>();
    }
    if (patch.contains("mode") && patch["mode"].is_string()) {
      g.mode = lower(patch["mode"].get<std::string>());
    }
    if (patch.contains("log-level") && patch["log-level"].is_string()) {
      g.log_level = patch["log-level"].get<std::string>();
      set_log_level(*parse_level(g.log_level));
    }
    model->set_general(g);
  }
  if (patch.contains("mixed-port") && is_integer(patch["mixed-port"])) {
    const long long port = patch["mixed-port"].get<long long>();
    if (port < 0 || port > 65535) {
      log_error("Start Mixed(http+socks) server error: listen tcp: address 127.0.0.1:" +
                std::to_string(port) + ": invalid port");
      apply_mixed(0);
    } else {
      apply_mixed(static_cast<int>(port));
    }
  }
  if (patch.contains("tun") && patch["tun"].is_object()) {
    // "enable" is a plain boolean in the real core: a tun object without it turns TUN off.
    Json tun = model->general().tun;
    for (const auto& [key, value] : patch["tun"].items()) tun[key] = value;
    tun["enable"] = patch["tun"].value("enable", false);
    apply_tun(tun);
  }
  return {};
}

}  // namespace qz::testcore
