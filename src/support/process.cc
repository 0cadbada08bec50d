#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

#include "support/os_error.h"

extern char** environ;

namespace qz {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

std::vector<std::string> build_environment(const EnvOverrides& overrides) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) {
    if (value) {
      if (!vars.contains(key)) order.push_back(key);
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const std::string& key : order) {
    auto it = vars.find(key);
    if (it != vars.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

// What the child gets as its standard streams: a descriptor to put in place, or -1 to keep the
// application's own (standard input can also come from /dev/null instead).
struct ChildStreams {
  int in = -1;
  bool null_in = false;
  int out = -1;
  int err = -1;
};

// The child keeps its standard streams (0, 1 and 2) and nothing else the application has open,
// whether or not a descriptor was opened close-on-exec: a log file, a connection of a request in
// flight or a library's own socket must never outlive the application in a tool or in the core.
// Added after the standard streams' own actions, which run first. Returns 0 or an errno value.
int keep_only_standard_streams(posix_spawn_file_actions_t& actions, [[maybe_unused]] short& flags) {
#ifdef __APPLE__
  // Every descriptor that no action names is closed; the inherited standard streams are named.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    if (const int rc = posix_spawn_file_actions_addinherit_np(&actions, fd); rc != 0) return rc;
  }
  return 0;
#else
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
}

// Starts the child without waiting for it. It begins with the default SIGPIPE and no blocked
// signals, whatever the spawning thread had: a child that inherited a blocked SIGTERM could
// never be stopped politely.
// `own_group`: the child leads a new process group, so a time-out can end it together with
// whatever it started.
Result<pid_t> start_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                          const std::optional<std::filesystem::path>& working_dir, bool new_session,
                          bool own_group, const EnvOverrides& env_overrides, bool search_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
  } else if (streams.null_in) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;  // A new session is a new process group as well.
  } else if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // A child that would inherit the application's descriptors is not started at all.
  if (const int rc = keep_only_standard_streams(actions, flags); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return fail(os_error_text(rc));
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = build_environment(env_overrides);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = search_path
                     ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data())
                     : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

// "300 秒", or "250 毫秒" for a bound that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} 秒", duration.count() / 1000);
  return fmt::format("{} 毫秒", duration.count());
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));

  Pipe in, out, err;
  const bool feed_stdin = options.stdin_data.has_value();
  if ((feed_stdin && !in.open()) || (options.capture_output && (!out.open() || !err.open()))) {
    return fail(os_error_text(errno));
  }

  ChildStreams streams;
  streams.in = in.read_end;
  streams.null_in = !feed_stdin;
  streams.out = out.write_end;
  streams.err = err.write_end;
  const bool search = argv[0].find('/') == std::string::npos;
  const bool bounded = options.timeout.has_value();
  Result<pid_t> started = start_child(argv, streams, options.working_dir, options.new_session,
                                      bounded, options.env, search);
  if (!started) return fail(started.error());
  const pid_t pid = *started;

  in.close_read();
  out.close_write();
  err.close_write();

  ProcessOutput result;
  const std::string& input = feed_stdin ? *options.stdin_data : std::string();
  std::size_t written = 0;
  if (feed_stdin && input.empty()) in.close_write();
  if (feed_stdin && in.write_end >= 0) ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      bounded ? Clock::now() + std::max(*options.timeout, std::chrono::milliseconds(0))
              : Clock::time_point::max();
  // The poll wait: until the deadline (rounded up to a whole millisecond), or for ever.
  auto wait_ms = [&]() -> int {
    if (!bounded) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  };
  bool timed_out = false;

  std::array<char, 65536> buffer;
  while (out.read_end >= 0 || err.read_end >= 0 || in.write_end >= 0) {
    if (bounded && Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    int n = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out.read_end >= 0) {
      fds[n] = {out.read_end, POLLIN, 0};
      out_index = n++;
    }
    if (err.read_end >= 0) {
      fds[n] = {err.read_end, POLLIN, 0};
      err_index = n++;
    }
    if (in.write_end >= 0) {
      fds[n] = {in.write_end, POLLOUT, 0};
      in_index = n++;
    }
    if (::poll(fds.data(), static_cast<nfds_t>(n), wait_ms()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, Pipe& pipe, std::string& sink) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t got = ::read(pipe.read_end, buffer.data(), buffer.size());
      if (got > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.close_read();
      }
    };
    drain(out_index, out, result.stdout_text);
    drain(err_index, err, result.stderr_text);
    if (in_index >= 0 && fds[in_index].revents != 0) {
      const ssize_t put = ::write(in.write_end, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
        in.close_write();
      }
    }
  }

  int status = 0;
  // A bounded child that closed its output may still run: its exit is awaited up to the
  // deadline, in short steps.
  while (bounded && !timed_out) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::poll(nullptr, 0, std::min(wait_ms(), 10));
  }
  if (timed_out) {
    // The whole group: a tool's own helpers go with it. The child is then reaped, so no
    // process of the run outlives the failure.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format(kProcessTimedOut,
                            std::filesystem::path(argv[0]).filename().string(),
                            duration_text(*options.timeout)));
  }
  while (!bounded && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<PipedProcess> spawn_piped_process(const std::vector<std::string>& argv,
                                         const EnvOverrides& env) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(os_error_text(errno));

  ChildStreams streams;
  streams.out = out.write_end;
  streams.err = err.write_end;
  Result<pid_t> started = start_child(argv, streams, std::nullopt, /*new_session=*/false,
                                      /*own_group=*/false, env, /*search_path=*/false);
  if (!started) return fail(started.error());

  PipedProcess spawned;
  spawned.pid = *started;
  spawned.stdout_fd = std::exchange(out.read_end, -1);
  spawned.stderr_fd = std::exchange(err.read_end, -1);
  return spawned;
}

void close_on_exec_beyond_standard_streams() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Without close_range: each possible descriptor in turn, up to the limit on open files.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const long limit = open_max > 0 ? std::min(open_max, 1L << 20) : 1024;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string exit_code_debug(const ProcessOutput& output) {
  if (output.exit_code) return fmt::format("Some({})", *output.exit_code);
  return "None";
}

}  // namespace qz
