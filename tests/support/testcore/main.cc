// qz-testcore: a stand-in for the Mihomo proxy core in tests. It takes the real core's command
// line and environment, prints its log lines, serves its controller API and a real mixed port,
// and misbehaves on request (see README.md).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "controller.h"
#include "core.h"
#include "core_log.h"
#include "net.h"
#include "recorder.h"
#include "switches.h"

namespace qz::testcore {
namespace {
namespace fs = std::filesystem;

constexpr const char* kVersionLine = "Mihomo Meta v1.19.2 linux amd64 with go1.23.6";

struct Flags {
  std::string home;
  std::string config;
  std::string controller;
  std::string secret;
  bool version = false;
};

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

[[noreturn]] void usage_exit(const std::string& program, const std::string& problem) {
  std::cerr << problem << "\nUsage of " << program << ":\n"
            << "  -d string\n    \tset configuration directory\n"
            << "  -ext-ctl string\n    \toverride external controller address\n"
            << "  -f string\n    \tspecify configuration file\n"
            << "  -secret string\n    \toverride secret for RESTful API\n"
            << "  -v\tshow current version of mihomo\n";
  std::exit(2);
}

// Go's flag package: "-name value", "--name value" or "-name=value"; the first argument that
// is not a flag ends the flags. Each flag's default is its environment variable.
Flags parse_flags(int argc, char** argv) {
  Flags flags{env_or_empty("CLASH_HOME_DIR"), env_or_empty("CLASH_CONFIG_FILE"),
              env_or_empty("CLASH_OVERRIDE_EXTERNAL_CONTROLLER"),
              env_or_empty("CLASH_OVERRIDE_SECRET")};
  const std::string program = argc > 0 ? argv[0] : "qz-testcore";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v" || name == "t" || name == "m") {
      if (name == "v") flags.version = true;
      continue;
    }
    if (name == "h" || name == "help") usage_exit(program, "");
    static const std::vector<std::string> kValued = {
        "d", "f", "config", "ext-ui", "ext-ctl", "ext-ctl-unix", "ext-ctl-pipe", "secret"};
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) {
      usage_exit(program, "flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= argc) usage_exit(program, "flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (name == "d") flags.home = *value;
    if (name == "f") flags.config = *value;
    if (name == "ext-ctl") flags.controller = *value;
    if (name == "secret") flags.secret = *value;
  }
  return flags;
}

void record_start(int argc, char** argv) {
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  Json env = Json::object();
  for (const char* name : {"CLASH_HOME_DIR", "CLASH_CONFIG_FILE", "CLASH_CONFIG_STRING",
                           "CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "CLASH_OVERRIDE_SECRET"}) {
    const char* value = std::getenv(name);
    env[name] = value == nullptr ? Json(nullptr) : Json(value);
  }
  std::error_code ec;
  record(Json{{"event", "start"},
              {"pid", ::getpid()},
              {"argv", args},
              {"cwd", fs::current_path(ec).string()},
              {"env", env}});
}

[[noreturn]] void fatal(const std::string& message) {
  log_line(Level::kFatal, message);
  ::_exit(1);
}

// The switches that test how a reader copes with awkward output.
void write_awkward_output(const Switches& s) {
  if (s.flood_mb > 0) {
    const std::string filler(900, 'x');
    const std::size_t total = static_cast<std::size_t>(s.flood_mb) * 1024 * 1024;
    std::size_t written = 0;
    for (int n = 0; written < total; ++n) {
      const std::string line = fmt::format("time=\"{}\" level=info msg=\"flood {:07} {}\"\n",
                                           log_time(std::chrono::system_clock::now()), n, filler);
      write_raw(1, line);
      write_raw(2, line);
      written += line.size();
    }
  }
  if (s.long_line_kb > 0) {
    const std::string chunk(static_cast<std::size_t>(s.long_line_kb) * 1024, 'y');
    write_raw(1, chunk);
    write_raw(2, chunk);
  }
  if (s.bad_utf8) {
    const std::string bad =
        fmt::format("time=\"{}\" level=warning msg=\"bad bytes \xff\xfe\xc3( end\"\n",
                    log_time(std::chrono::system_clock::now()));
    write_raw(1, bad);
    write_raw(2, bad);
    log_info("after invalid bytes");
    if (s.stderr_mode != StderrMode::kAll) {
      write_raw(2, fmt::format("time=\"{}\" level=info msg=\"after invalid bytes\"\n",
                               log_time(std::chrono::system_clock::now())));
    }
  }
}

int run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before any thread starts, so only the sigwait() below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const Switches switches = read_switches();
  set_stderr_mode(switches.stderr_mode);
  open_record(switches.record_path);
  record_start(argc, argv);

  const Flags flags = parse_flags(argc, argv);
  if (flags.version) {
    std::cout << kVersionLine << std::endl;
    return 0;
  }
  if (switches.exit_after_ms) {
    std::thread([ms = *switches.exit_after_ms, code = switches.exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::_exit(code);
    }).detach();
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  fs::path home = flags.home;
  if (home.empty()) {
    const char* user_home = std::getenv("HOME");
    home = fs::path(user_home == nullptr ? "." : user_home) / ".config" / "mihomo";
  }
  if (home.is_relative()) home = cwd / home;
  fs::path config = flags.config.empty() ? home / "config.yaml" : fs::path(flags.config);
  if (config.is_relative()) config = cwd / config;

  log_info("Start initial configuration in progress");
  fs::create_directories(home, ec);
  if (ec) fatal("Initial configuration directory error: " + ec.message());
  if (!fs::exists(config)) {
    log_info("Can't find config, create a initial config file");
    fs::create_directories(config.parent_path(), ec);
    std::ofstream(config) << "mixed-port: 7890\n";
  }
  std::ifstream in(config, std::ios::binary);
  if (!in) fatal("Parse config error: open " + config.string() + ": permission denied");
  std::stringstream text;
  text << in.rdbuf();
  StartSettings settings;
  auto model = CoreModel::load(text.str(), home, settings);
  if (!model) fatal("Parse config error: " + model.error());
  log_info(fmt::format("Initial configuration complete, total time: {}ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count()));

  // The overrides apply only when they are not empty; they win over the YAML.
  if (!flags.controller.empty()) settings.external_controller = flags.controller;
  if (!flags.secret.empty()) settings.secret = flags.secret;

  static Core core(switches, std::move(*model));
  core.secret = settings.secret;
  write_awkward_output(switches);
  if (!switches.start_gate.empty()) {
    // Held until the test creates the file. The signals stay blocked meanwhile, so a SIGTERM
    // takes effect once the start is done. A core whose test went away does not wait on.
    const pid_t parent = ::getppid();
    std::error_code missing;
    while (!fs::exists(switches.start_gate, missing)) {
      if (::getppid() != parent) ::_exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The controller socket is bound first (requests wait in its backlog), then the listeners
  // start, and only then is the controller's line printed and are requests answered: a
  // listener error always comes before that line and before the first answer.
  std::optional<int> controller_fd;
  std::string controller_error;
  if (!settings.external_controller.empty()) {
    auto fd = listen_tcp(settings.external_controller);
    if (fd) {
      controller_fd = *fd;
    } else {
      controller_error = fd.error();
    }
  }
  set_log_level(*parse_level(settings.log_level));
  if (settings.dns_enable) core.start_dns(settings.dns_listen);
  core.apply_mixed(settings.mixed_port);
  core.apply_tun(settings.tun);
  std::unique_ptr<AcceptLoop> controller;
  if (controller_fd) {
    const HostPort bound = local_address(*controller_fd);
    const std::string address = join_host_port(bound.host, bound.port);
    // The real core prints this line before it applies the configured log level, so it shows
    // whatever that level is.
    log_line(Level::kInfo, "RESTful API listening at: " + address, /*filtered=*/false);
    record(Json{{"event", "listening"}, {"controller", address}, {"config", text.str()}});
    controller = serve_controller(core, *controller_fd);
  } else if (!controller_error.empty()) {
    log_error("External controller listen error: " + controller_error);
  }

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGTERM && switches.ignore_sigterm) continue;
    if (signal == SIGTERM || signal == SIGINT) break;
  }
  log_warning("Mihomo shutting down");
  // Threads still serve connections; leave without running destructors under them.
  ::_exit(0);
}

}  // namespace
}  // namespace qz::testcore

int main(int argc, char** argv) { return qz::testcore::run(argc, argv); }
