/*
 * Starts qz-testcore as a child process with its own home folder, a written config file, a
 * filtered environment and two output pipes, then hands the read ends of those pipes to a reader
 * thread. The reader splits each stream into lines under mutex_, takes the controller address from
 * the first matching stdout line, and notifies changed_ after every read and again once both
 * streams have closed. start(), wait_for() and the accessors either wait on that shared state or
 * copy it. The exit status is collected only through waitpid in wait_exit(); the destructor kills
 * and reaps a core whose exit was not seen, then joins the reader. Two free helpers read pending
 * signals from /proc and pick a free loopback port.
 */
#include "support/testcore_runner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "support/core_bundle.h"

extern char** environ;

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

// The controller address is the rest of the first stdout line containing this text, with one
// trailing double quote removed.
constexpr std::string_view kControllerLine = "RESTful API listening at: ";

}  // namespace

Result<std::unique_ptr<TestCoreProcess>> TestCoreProcess::start(TestCoreOptions options) {
  // The constructor is private, so make_unique cannot reach it; home_ creates the core's own
  // folder together with the object.
  std::unique_ptr<TestCoreProcess> core(new TestCoreProcess());
  const fs::path config = core->home() / "config.yaml";
  write_file(config, options.config_yaml);

  std::vector<std::string> args = {
      testcore_path().string(), "-d",       core->home().string(), "-f",
      config.string(),          "-ext-ctl", options.controller};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  std::map<std::string, std::string> env;
  // The parent's environment goes into a map so that later assignments replace earlier ones by
  // name; the envp built from it comes out sorted by name.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The test's own switches and secrets are the only ones the core sees.
  std::erase_if(env, [](const auto& item) {
    return item.first.rfind("QZ_TESTCORE_", 0) == 0 || item.first.rfind("CLASH_", 0) == 0;
  });
  // This is set after the prefix filter, which would otherwise drop it, and before options.env, so
  // a test can still replace or remove it.
  env["QZ_TESTCORE_RECORD"] = (core->home() / "record.jsonl").string();
  for (const auto& [name, value] : options.env) {
    // A nullopt value unsets the variable instead of leaving it empty; for example,
    // {"CLASH_OVERRIDE_SECRET", nullopt} leaves it absent even when the parent had it set.
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }

  // argv and envp point into the buffers of args and env_texts, so both vectors must stay alive
  // and unchanged until posix_spawn returns.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 actions give the child new copies
  // on fds 1 and 2, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child's stdin reads from /dev/null, so a core that reads its input gets end of file at
  // once instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawn returns the error number instead of setting errno, which is why the failure path
  // below passes rc to strerror.
  const int rc = ::posix_spawn(&core->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Once the child exists, the parent closes its write ends. The child then holds the only ones,
  // so the reader sees end of stream once the core's side is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(std::string("spawn qz-testcore: ") + std::strerror(rc));
  }
  // The reader captures a raw pointer. This is sound because the destructor joins the thread
  // before any member it touches is destroyed.
  TestCoreProcess* self = core.get();
  core->reader_ =
      std::thread([self, out = out_pipe[0], err = err_pipe[0]] { self->read_output(out, err); });
  if (options.wait_for_controller) {
    std::unique_lock lock(core->mutex_);
    // The wait lasts up to 10 s. The predicate is checked again on every notify, and it also
    // accepts closed streams, so a core that exits early ends the wait without using the full
    // time-out.
    const bool ready = core->changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return !core->controller_.empty() || core->streams_closed_;
    });
    // Returning the error destroys core, whose destructor kills and reaps the process; the stdout
    // collected so far becomes the failure message.
    if (!ready || core->controller_.empty()) {
      std::string output;
      for (const auto& line : core->out_lines_) output += line + "\n";
      return fail("qz-testcore printed no controller line:\n" + output);
    }
  }
  return core;
}

TestCoreProcess::~TestCoreProcess() {
  // An exit code is known only after a successful waitpid, so otherwise the process is killed and
  // reaped here. Killing it closes the pipes, which lets the reader's loop end so the join can
  // return.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void TestCoreProcess::read_output(int out_fd, int err_fd) {
  std::string partial[2];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    // The poll waits with no time limit; an interrupted poll is retried, and any other error ends
    // the loop and still marks the streams closed.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Each round makes one read per ready stream. A closed stream reports POLLHUP in revents,
      // and read then returns 0, which takes the n <= 0 branch below.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // The lock is taken only after read returns, so waiting threads are not blocked while the
      // reader sits in read.
      std::lock_guard lock(mutex_);
      auto& lines = i == 0 ? out_lines_ : err_lines_;
      if (n <= 0) {
        // Text after the last newline still becomes a line once its stream ends.
        if (!partial[i].empty()) lines.push_back(partial[i]);
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        partial[i].append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        // Only complete lines are taken here. For example, "a\nbc" yields the line "a" and leaves
        // "bc" in partial[i] to be joined with the next read.
        while ((end = partial[i].find('\n', start)) != std::string::npos) {
          std::string line = partial[i].substr(start, end - start);
          if (const auto at = line.find(kControllerLine);
              i == 0 && controller_.empty() && at != std::string::npos) {
            controller_ = line.substr(at + kControllerLine.size());
            if (!controller_.empty() && controller_.back() == '"') controller_.pop_back();
          }
          lines.push_back(std::move(line));
          start = end + 1;
        }
        // Consumed lines are dropped, and the unfinished tail stays in partial[i].
        partial[i].erase(0, start);
      }
      changed_.notify_all();
    }
  }
  // This runs after both streams have closed or poll has failed, which releases any waiter whose
  // text can no longer arrive.
  std::lock_guard lock(mutex_);
  streams_closed_ = true;
  changed_.notify_all();
}

std::string TestCoreProcess::controller_address() {
  std::lock_guard lock(mutex_);
  return controller_;
}

bool TestCoreProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(text, timeout, true, true);
}

bool TestCoreProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(text, timeout, false, true);
}

bool TestCoreProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout,
                               bool in_stdout, bool in_stderr) {
  // The search covers every line collected so far, not only new ones, so text printed before the
  // call also counts.
  const auto found = [&] {
    for (const auto& line : in_stdout ? out_lines_ : std::vector<std::string>()) {
      if (line.find(text) != std::string::npos) return true;
    }
    for (const auto& line : in_stderr ? err_lines_ : std::vector<std::string>()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  std::unique_lock lock(mutex_);
  // The wait ends on a match, on closed streams or on the time-out. found() is evaluated once more
  // for the result, so closed streams without a match give false.
  changed_.wait_for(lock, timeout, [&] { return found() || streams_closed_; });
  return found();
}

std::vector<std::string> TestCoreProcess::stdout_lines() {
  std::lock_guard lock(mutex_);
  return out_lines_;
}

std::vector<std::string> TestCoreProcess::stderr_lines() {
  std::lock_guard lock(mutex_);
  return err_lines_;
}

std::optional<int> TestCoreProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A cached code means the process was already reaped, so waitpid must not be called for that pid
  // again.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG with a 5 ms sleep turns the blocking reap into a wait with a deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death is encoded as 128 plus the signal number; for example, SIGTERM (15) gives
      // 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> TestCoreProcess::terminate(std::chrono::milliseconds timeout) {
  // No signal is sent once the exit has been collected, because the pid could by then belong to
  // another process.
  if (!exit_code_) ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

std::vector<nlohmann::json> TestCoreProcess::records() const {
  std::vector<nlohmann::json> out;
  // The file is read fresh from disk on each call, so every call sees the latest records.
  std::ifstream in(home() / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off marks a bad line as discarded, so a half-written last line is
    // skipped instead of thrown on.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

bool signal_pending(pid_t pid, int signal) {
  // Signals sent to the process (SigPnd holds those sent to one thread), as hexadecimal masks.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Signal N is bit N-1 of the mask; for example, SIGTERM (15) is bit 14, which is 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      // Both prefixes are 7 characters long; stoull skips the whitespace that follows and reads
      // the mask as base 16.
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

std::uint16_t free_loopback_port() {
  // Below the kernel's ephemeral range (32768 and up), so no outgoing connection of another
  // test takes the port between this check and its use.
  static std::mutex mutex;
  // The engine and mutex are static, so every caller shares one engine, and the lock keeps
  // concurrent tests from using it at the same time.
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    // The port is bound only to test it and then released, so it is free only as of this check.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace qz::testing
