#include "support/core_app.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/controller/controller_client.h"
#include "support/core_bundle.h"
#include "support/testcore_runner.h"

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEveryCoreFile = "every-core.env";
constexpr std::string_view kNextCoreFile = "next-core.env";

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string env_file(const Switches& switches) {
  std::string out;
  for (const auto& [name, value] : switches) {
    out += fmt::format("export {}={}\n", name, shell_quote(value));
  }
  return out;
}

// Written beside the target and renamed, so the wrapper never reads half a file.
void write_atomically(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.string() + ".tmp";
  write_file(temporary, text);
  fs::rename(temporary, path);
}

const nlohmann::json* first_service(const nlohmann::json& state) {
  const auto services = state.find("services");
  if (services == state.end() || !services->is_array() || services->empty()) return nullptr;
  return &services->front();
}

bool proxy_kind_on_at(const nlohmann::json& service, const char* kind, std::uint16_t port) {
  const auto entry = service.find(kind);
  return entry != service.end() && entry->value("on", false) &&
         entry->value("host", "") == "127.0.0.1" && entry->value("port", 0) == port;
}

}  // namespace

std::string small_subscription(const std::string& provider_url) {
  std::string text = R"(mixed-port: 7890
mode: rule
dns:
  enable: false
proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}
  - {name: node-b, type: http, server: 127.0.0.1, port: 2}
  - {name: "日本 · 东京 03", type: trojan, server: jp3.nodes.example.net, port: 443, password: trojan-secret-7f3a}
proxy-groups:
  - {name: 代理模式, type: select, proxies: [自动选择, 手动选择, DIRECT]}
  - {name: 手动选择, type: select, proxies: [node-a, node-b, "日本 · 东京 03"]}
  - {name: 自动选择, type: url-test, url: 'http://www.gstatic.com/generate_204', interval: 300, proxies: [node-a, node-b]}
  - {name: 漏网之鱼, type: select, proxies: [代理模式, DIRECT]}
)";
  if (!provider_url.empty()) {
    text += fmt::format(R"(proxy-providers:
  remote:
    type: http
    url: "{}"
    interval: 3600
)",
                        provider_url);
  }
  text += "rules:\n  - MATCH,漏网之鱼\n";
  return text;
}

std::uint16_t pick_mixed_port() { return free_loopback_port(); }

std::string core_wrapper_script(const fs::path& core) {
  return fmt::format(R"(#!/bin/sh
# Runs the stand-in core with the switches of this folder: {0} for every spawn,
# {1} for the next spawn only (taken away as that core starts).
dir=${{0%/*}}
if [ -f "$dir/{0}" ]; then . "$dir/{0}"; fi
if mv "$dir/{1}" "$dir/.core-$$.env" 2>/dev/null; then
  . "$dir/.core-$$.env"
  rm -f "$dir/.core-$$.env"
fi
exec {2} "$@"
)",
                     kEveryCoreFile, kNextCoreFile, shell_quote(core.string()));
}

ShortControllerTimeouts::ShortControllerTimeouts(std::chrono::milliseconds bound) {
  core::controller::set_controller_timeouts_for_test(
      core::controller::ControllerTimeouts{bound, bound, bound});
}

ShortControllerTimeouts::~ShortControllerTimeouts() {
  core::controller::set_controller_timeouts_for_test(std::nullopt);
}

CoreApp::CoreApp() {
  const fs::path wrapper = scratch_.path() / "qz-testcore";
  write_file(wrapper, core_wrapper_script(testcore_path()));
  auto bundled = write_core_bundle(resources_.path(), wrapper);
  if (!bundled) {
    ADD_FAILURE() << bundled.error();
    std::abort();
  }
  core_binary_ = *bundled;
  switches_for_every_core({});
  app_ = std::make_unique<HeadlessApp>(AppConfigValues{}, resources_.path());
  app_->set_shell_sink([this](const std::string& action) {
    std::lock_guard lock(mutex_);
    shell_actions_.push_back(action);
  });
}

CoreApp::~CoreApp() {
  release_held_start();
  app_->drain();
  app_->run_exit_path();
  app_->set_shell_sink(nullptr);
  app_.reset();
}

commands::CommandAnswer CoreApp::call(std::string name, Json args) {
  return app_->call_and_wait(std::move(name), std::move(args));
}

std::future<commands::CommandAnswer> CoreApp::call_async(std::string name, Json args) {
  auto promise = std::make_shared<std::promise<commands::CommandAnswer>>();
  auto future = promise->get_future();
  app_->call(std::move(name), std::move(args),
             [promise](commands::CommandAnswer answer) { promise->set_value(std::move(answer)); });
  return future;
}

commands::CommandAnswer CoreApp::setup(Json extra, std::uint16_t mixed_port) {
  Json record = {{"configYaml", small_subscription()},
                 {"mixedPort", mixed_port == 0 ? pick_mixed_port() : mixed_port}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return call("core_setup", Json{{"args", record}});
}

void CoreApp::switches_for_next_core(const Switches& switches) {
  write_atomically(core_binary_.parent_path() / kNextCoreFile, env_file(switches));
}

void CoreApp::switches_for_every_core(const Switches& switches) {
  Switches all = switches;
  all.emplace("QZ_TESTCORE_RECORD", (scratch_.path() / "core-records.jsonl").string());
  write_atomically(core_binary_.parent_path() / kEveryCoreFile, env_file(all));
}

std::pair<std::string, std::string> CoreApp::held_start() const {
  return {"QZ_TESTCORE_START_GATE", (scratch_.path() / "start-gate").string()};
}

void CoreApp::release_held_start() { write_file(scratch_.path() / "start-gate", ""); }

std::pair<std::string, std::string> CoreApp::controller_fault_trigger() const {
  return {"QZ_TESTCORE_FAULT_TRIGGER", (scratch_.path() / "fault-trigger").string()};
}

void CoreApp::trigger_controller_faults() { write_file(scratch_.path() / "fault-trigger", ""); }

std::vector<nlohmann::json> CoreApp::core_records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(read_file(scratch_.path() / "core-records.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) records.push_back(std::move(parsed));
  }
  return records;
}

std::size_t CoreApp::core_starts() const {
  std::size_t starts = 0;
  for (const auto& record : core_records()) starts += record.value("event", "") == "start" ? 1 : 0;
  return starts;
}

std::vector<std::string> CoreApp::core_requests() const {
  std::vector<std::string> requests;
  for (const auto& record : core_records()) {
    if (record.value("event", "") != "request") continue;
    std::string text = record.value("method", "") + " " + record.value("path", "");
    if (const std::string query = record.value("query", ""); !query.empty()) text += "?" + query;
    requests.push_back(std::move(text));
  }
  return requests;
}

nlohmann::json CoreApp::networksetup_state() const {
  const fs::path path = tool_state_dir() / "networksetup.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return nlohmann::json::object();
  return nlohmann::json::parse(read_file(path), nullptr, false);
}

std::vector<std::vector<std::string>> CoreApp::networksetup_calls() const {
  return recorded_calls(tool_state_dir(), "networksetup");
}

bool CoreApp::system_proxy_points_at(std::uint16_t port) const {
  const nlohmann::json state = networksetup_state();
  const nlohmann::json* service = first_service(state);
  return service != nullptr && proxy_kind_on_at(*service, "web", port) &&
         proxy_kind_on_at(*service, "secure", port) && proxy_kind_on_at(*service, "socks", port);
}

bool CoreApp::system_proxy_off() const {
  const nlohmann::json state = networksetup_state();
  const nlohmann::json* service = first_service(state);
  if (service == nullptr) return true;  // Nothing was ever switched on.
  for (const char* kind : {"web", "secure", "socks"}) {
    const auto entry = service->find(kind);
    if (entry != service->end() && entry->value("on", false)) return false;
  }
  return true;
}

std::vector<std::string> CoreApp::first_service_dns() const {
  const nlohmann::json state = networksetup_state();
  const nlohmann::json* service = first_service(state);
  if (service == nullptr || !service->contains("dns")) return {};
  return (*service)["dns"].get<std::vector<std::string>>();
}

std::vector<std::string> CoreApp::shell_actions() const {
  std::lock_guard lock(mutex_);
  return shell_actions_;
}

void CoreApp::clear_shell_actions() {
  std::lock_guard lock(mutex_);
  shell_actions_.clear();
}

std::optional<int> CoreApp::core_pid() {
  auto state = app_->state().lock();
  if (!state->child) return std::nullopt;
  return state->child->pid();
}

bool CoreApp::has_core_process() {
  auto state = app_->state().lock();
  return state->child != nullptr;
}

bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  // A child of ours that has ended but is not reaped yet. Its /proc entry may already read
  // "zombie" while its other threads are still going down, before waitpid() can report it, so
  // ask the way the application does, without reaping it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    return info.si_pid != pid;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

Result<std::string> get_through_proxy(std::uint16_t proxy_port, const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t path_start = url.find('/', scheme_end + 3);
  httplib::Client client(url.substr(0, path_start));
  client.set_proxy("127.0.0.1", proxy_port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto response = client.Get(path_start == std::string::npos ? "/" : url.substr(path_start));
  if (!response) return fail(httplib::to_string(response.error()));
  if (response->status != 200) return fail(fmt::format("status {}", response->status));
  return response->body;
}

}  // namespace qz::testing
