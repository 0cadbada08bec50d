// qz-headless: the application without its window, tray and single-instance guard, driven
// over standard input and output by end-to-end test scripts.
//
// It starts as the desktop application does (built-in configuration values, data-directory
// name, logging into <data dir>/logs/QZ.log, the shared core state, the dispatcher with every
// registered command body) and then reads one JSON request per line from standard input:
//
//   {"id": N, "cmd": NAME, "args": OBJECT}        args may be left out; it then is {}
//
// and writes one JSON object per line to standard output:
//
//   {"id": N, "ok": RESULT}                        a command resolved with RESULT
//   {"id": N, "err": TEXT}                         a command was rejected with TEXT
//   {"id": null, "err": TEXT}                      a line that is not a request
//   {"event": NAME, "target": "main"|"all", "payload": PAYLOAD}
//   {"shell": ACTION}                              ACTION: see kShellActions below
//
// Inline commands answer at once, task commands run concurrently, so answers may come out of
// order. At the end of input the host waits for the answers still running, runs the exit path
// (the same core stop as the window's exit) and exits with status 0. Nothing else is written
// to standard output: the real standard output is kept for the protocol only and file
// descriptor 1 points at standard error, so stray prints of libraries and inherited child
// output land among the diagnostics.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/app_info.h"
#include "lib/dispatcher.h"
#include "lib/headless_app.h"
#include "lib/log_settings.h"
#include "paths/paths.h"
#include "support/json.h"
#include "support/log.h"
#include "support/result.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: qz-headless [--resource-dir DIR]\n"
    "Reads one JSON request per line from standard input and writes answers, events and\n"
    "shell actions as JSON lines to standard output. See README.md (Developers).\n";

constexpr std::string_view kDefaultResourceFolder = "resources";

constexpr std::string_view kNotJson = "request is not valid JSON: {}";
constexpr std::string_view kNotObject = "request is not a JSON object";
constexpr std::string_view kNeedsId = "request needs a numeric \"id\"";
constexpr std::string_view kNeedsCmd = "request needs a text \"cmd\"";

// The shell actions of the protocol, keyed by HeadlessApp's action texts. The protocol's
// names are fixed here so that a change inside HeadlessApp cannot change what scripts see;
// "exit:<code>" keeps its numeric code.
struct ShellAction {
  std::string_view app_action;
  std::string_view protocol_action;
};
constexpr std::array<ShellAction, 5> kShellActions = {{
    {"refresh_tray", "refresh_tray"},
    {"show_window", "show_window"},
    {"hide_window", "hide_window"},
    {"toggle_window", "toggle_window"},
    {"restart", "restart"},
}};
constexpr std::string_view kExitPrefix = "exit:";

struct Options {
  std::optional<fs::path> resource_dir;
  bool help = false;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--resource-dir") {
      if (i + 1 >= argc) return fail("--resource-dir needs a folder");
      options.resource_dir = fs::path(argv[++i]);
    } else if (arg.starts_with("--resource-dir=")) {
      options.resource_dir = fs::path(arg.substr(std::string_view("--resource-dir=").size()));
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  return options;
}

// The "resources" folder beside the executable when it exists, else no folder.
fs::path default_resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path candidate = exe.parent_path() / kDefaultResourceFolder;
  return fs::is_directory(candidate, ec) ? candidate : fs::path();
}

// Writes protocol lines to the saved standard output, one whole line per write under one
// mutex. Once the reader has gone (EPIPE or any other write error) every later line is
// dropped and `on_closed` runs once.
class ProtocolWriter {
 public:
  ProtocolWriter(int fd, std::function<void()> on_closed)
      : fd_(fd), on_closed_(std::move(on_closed)) {}

  void write_message(const Json& message) {
    std::string line = dump_json(message);
    line.push_back('\n');
    std::function<void()> closed_now;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!write_all(line)) {
        closed_ = true;
        closed_now = std::move(on_closed_);
      }
    }
    if (closed_now) closed_now();
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fmt::print(stderr, "qz-headless: standard output closed ({}); stopping\n",
                   std::strerror(errno));
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const int fd_;
  std::mutex mutex_;
  bool closed_ = false;              // Guarded by mutex_.
  std::function<void()> on_closed_;  // Guarded by mutex_.
};

struct Request {
  Json id;
  std::string cmd;
  Json args;
};

struct RequestError {
  Json id;  // null unless the line carried a numeric id.
  std::string reason;
};

std::expected<Request, RequestError> parse_request(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) {
    return std::unexpected(
        RequestError{nullptr, fmt::format(fmt::runtime(kNotJson), parsed.error())});
  }
  if (!parsed->is_object()) return std::unexpected(RequestError{nullptr, std::string(kNotObject)});
  const auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_number()) {
    return std::unexpected(RequestError{nullptr, std::string(kNeedsId)});
  }
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    return std::unexpected(RequestError{*id, std::string(kNeedsCmd)});
  }
  Request request{*id, cmd->get<std::string>(), Json::object()};
  // The arguments go to the dispatcher exactly as sent; only a missing object becomes {}.
  if (const auto args = parsed->find("args"); args != parsed->end()) request.args = *args;
  return request;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string_view target_name(EventTarget target) {
  return target == EventTarget::kMain ? "main" : "all";
}

std::string protocol_shell_action(const std::string& app_action) {
  for (const ShellAction& known : kShellActions) {
    if (known.app_action == app_action) return std::string(known.protocol_action);
  }
  if (app_action.starts_with(kExitPrefix)) return app_action;
  fmt::print(stderr, "qz-headless: unknown shell action {}\n", app_action);
  return app_action;
}

// Counts the answers still owed to the driver.
class PendingAnswers {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) all_done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t count_ = 0;  // Guarded by mutex_.
};

// Reads standard input line by line until its end or until `wake_fd` becomes readable (the
// protocol output has closed). Lines of any length are assembled in memory; a last line
// without a line feed still counts.
template <typename OnLine>
void read_lines(int wake_fd, OnLine on_line) {
  std::string buffer;
  std::array<char, 65536> chunk;
  for (;;) {
    std::array<pollfd, 2> fds = {{{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "qz-headless: poll: {}\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fmt::print(stderr, "qz-headless: read standard input: {}\n", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    // Only the new bytes can hold a line feed: a long line is scanned once, not per chunk.
    std::size_t scan = buffer.size();
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scan)) != std::string::npos; scan = start) {
      on_line(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) on_line(buffer);
}

int run_host(const Options& options, int protocol_fd) {
  const AppConfigValues config = built_in_config_values();
  auto logging = configure_app_logging(config.product_name, config.identifier,
                                       config.product_name.value_or(config.identifier));
  if (!logging) {
    fmt::print(stderr, "qz-headless: start-up failed: configure logging: {}\n", logging.error());
    return 1;
  }
  // An unusable data directory: the host runs on, its commands that need the folder fail.
  if (*logging) {
    log::error("orvane_client_react_lib", **logging);
    fmt::print(stderr, "qz-headless: {}\n", **logging);
  }

  std::array<int, 2> wake{-1, -1};
  if (::pipe2(wake.data(), O_CLOEXEC) != 0) {
    fmt::print(stderr, "qz-headless: pipe: {}\n", std::strerror(errno));
    return 1;
  }
  ProtocolWriter out(protocol_fd, [&] {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake[1], &byte, 1);
  });

  const fs::path resource_dir = options.resource_dir.value_or(default_resource_dir());
  {
    HeadlessApp app(config, resource_dir);
    app.set_event_sink([&](std::string_view name, EventTarget target, const Json& payload) {
      // The payload goes out as built, its keys in the order the window hands them on.
      Json message = Json::object();
      message["event"] = name;
      message["target"] = target_name(target);
      message["payload"] = payload;
      out.write_message(message);
    });
    app.set_shell_sink([&](const std::string& action) {
      out.write_message(Json{{"shell", protocol_shell_action(action)}});
    });
    fmt::print(stderr, "qz-headless: ready; log file {}\n",
               paths::path_to_text(log::current_file()));

    PendingAnswers pending;
    read_lines(wake[0], [&](std::string_view line) {
      if (is_blank(line)) return;
      auto request = parse_request(line);
      if (!request) {
        // Answered on the main thread as well, so answers keep the order of the lines.
        app.run_on_main(
            [&out, message = Json{{"id", request.error().id}, {"err", request.error().reason}}] {
              out.write_message(message);
            });
        return;
      }
      pending.add();
      app.call(std::move(request->cmd), std::move(request->args),
               [&, id = std::move(request->id)](commands::CommandAnswer answer) {
                 Json message = Json::object();
                 message["id"] = id;
                 if (answer) {
                   message["ok"] = std::move(*answer);
                 } else {
                   message["err"] = answer.error();
                 }
                 out.write_message(message);
                 pending.done();
               });
    });

    pending.wait();
    app.run_exit_path();
    app.drain();
    app.set_event_sink(nullptr);
    app.set_shell_sink(nullptr);
  }
  log::shutdown();
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

}  // namespace
}  // namespace qz

int main(int argc, char** argv) {
  // Keep the real standard output for protocol lines only (not inherited by children) and
  // send everything else that writes to file descriptor 1 to standard error.
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("qz-headless: redirect standard output");
    return 1;
  }
  // A closed standard output shows as EPIPE on write; the host then stops reading and exits
  // through the exit path. Children get the default disposition back (see run_process).
  ::signal(SIGPIPE, SIG_IGN);

  auto options = qz::parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "qz-headless: {}\n{}", options.error(), qz::kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print(stderr, "{}", qz::kUsage);
    return 0;
  }
  return qz::run_host(*options, protocol_fd);
}
