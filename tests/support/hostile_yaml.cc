#include "support/hostile_yaml.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace qz::testing {
namespace {

// Nested flow sequences `depth` deep around `inner`.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// `parts` keys, each nesting `depth` flow sequences around an alias of the one before: a text
// no deeper than `depth` that stands for `parts` times that.
std::string alias_tower(int parts, int depth) {
  std::string out = fmt::format("t0: &t0 {}\n", nested(depth, "x"));
  for (int i = 1; i < parts; ++i) {
    out += fmt::format("t{}: &t{} {}\n", i, i, nested(depth, fmt::format("*t{}", i - 1)));
  }
  return out;
}

// `groups` select groups whose members are one shared list of `members` names.
std::string shared_members(int members, int groups) {
  std::string out = "members: &all [";
  for (int i = 0; i < members; ++i) out += fmt::format("{}p{}", i > 0 ? ", " : "", i);
  out += "]\nproxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    out += fmt::format("  - {{name: G{}, type: select, proxies: *all}}\n", g);
  }
  return out;
}

// `groups` select groups that share one list of `names` proxies with names of 20 characters:
// a text of some 140 KB that a setup would write out as tens of MB.
std::string shared_long_names(int names, int groups) {
  auto name = [](int i) { return fmt::format("n{:05}-xxxxxxxxxxxxxx", i); };
  std::string out = "proxies:\n";
  for (int i = 0; i < names; ++i) {
    out += fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: 1}}\n", name(i));
  }
  out += "proxy-groups:\n  - {name: g0, type: select, proxies: &L [";
  for (int i = 0; i < names; ++i) out += fmt::format("{}{}", i > 0 ? ", " : "", name(i));
  out += "]}\n";
  for (int g = 1; g < groups; ++g) out += fmt::format("  - {{name: g{}, type: select, proxies: *L}}\n", g);
  return out + "rules: [MATCH,g0]\n";
}

// `count` copies of `item`, separated by ", ".
std::string repeated(std::string_view item, int count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * (item.size() + 2));
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += item;
  }
  return out;
}

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string alias_bomb(int levels, int width, bool mappings, std::string_view key) {
  std::string out = "l0: &l0 lol\n";
  for (int level = 1; level <= levels; ++level) {
    out += level == levels ? fmt::format("{}: &l{} ", key, level)
                           : fmt::format("l{}: &l{} ", level, level);
    out += mappings ? "{" : "[";
    for (int i = 0; i < width; ++i) {
      if (i > 0) out += ", ";
      if (mappings) out += fmt::format("k{}: ", i);
      out += fmt::format("*l{}", level - 1);
    }
    out += mappings ? "}\n" : "]\n";
  }
  return out;
}

std::string merge_chain(int levels) {
  constexpr int kPiece = 30;
  // The top level's own "<<" is the first level; the pieces bring the rest.
  int left = levels - 1;
  std::string out;
  std::string inner = "{external-controller-unix: /tmp/further.sock, deep: kept}";
  for (int piece = 0; left > 0 || piece == 0; ++piece) {
    const int depth = std::min(left, kPiece);
    left -= depth;
    std::string text = inner;
    for (int i = 0; i < depth; ++i) text = "{<<: " + text + "}";
    out += fmt::format("m{}: &m{} {}\n", piece, piece, text);
    inner = fmt::format("*m{}", piece);
  }
  return out + "<<: " + inner + "\n";
}

std::vector<HostileYaml> hostile_yaml_documents() {
  return {
      // Just over the node bound: what an old unbounded writer still finishes (some seconds,
      // a few hundred MB), so the test of it fails there rather than hangs.
      {"7 levels of 10 items", alias_bomb(7, 10, false)},
      {"20 levels of 2 keys", alias_bomb(20, 2, true)},
      {"9 levels of 10 items (a billion)", alias_bomb(9, 10, false)},
      {"4 levels of 1000 keys", alias_bomb(4, 1000, true)},
      {"40 levels of 10 items (past any count)", alias_bomb(40, 10, false)},
      {"1500 groups sharing 1000 members", shared_members(1000, 1500)},
      {"1000 groups sharing 1000 long names", shared_long_names(1000, 1000)},
      {"0.7 MB that stands for gigabytes", wide_alias_subscription()},
      {"a long text repeated past the text bound",
       "s: &s " + std::string(20000, 'x') + "\nl: [" + repeated("*s", 3000) + "]\n"},
      {"a mapping that merges itself", "a: 1\nself: &s {b: 2, <<: *s}\n"},
      {"a sequence that holds itself", "a: 1\nself: &s [1, *s]\n"},
      {"a merge cycle through two mappings", "x: &x {a: 1, <<: {b: 2, <<: *x}}\n<<: *x\n"},
      {"nesting past the reader's bound through an alias", alias_tower(6, 400)},
  };
}

std::string wide_alias_subscription() {
  std::string out = "proxies:\n  - {name: n, type: ss, server: 198.51.100.1, port: 1}\nfiller: [";
  out += repeated("0", 320000);
  out += "]\ns: &s " + std::string(200, 'w') + "\nl: &l [" + repeated("*s", 1000) + "]\n";
  out += "groups: [" + repeated("*l", 19000) + "]\n";
  return out;
}

std::string shared_list_subscription(int proxies, int groups) {
  std::string out = "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    out += fmt::format(
        "  - {{name: p{}, type: ss, server: 198.51.100.{}, port: {}, cipher: aes-128-gcm, "
        "password: pw{}, udp: true}}\n",
        i, i % 250 + 1, 10000 + i, i);
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    out += fmt::format("  - name: G{}\n    type: select\n    proxies: ", g);
    if (g > 0) {
      out += "*all\n";
      continue;
    }
    out += "&all [";
    for (int i = 0; i < proxies; ++i) out += fmt::format("{}p{}", i > 0 ? ", " : "", i);
    out += "]\n";
  }
  out += "rules:\n  - MATCH,G0\n";
  return out;
}

std::optional<std::string> run_bounded(const std::function<std::string()>& fn,
                                       std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit memory{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    try {
      const std::string answer = "=" + fn();
      write_fully(fds[1], answer);
    } catch (const std::exception&) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || got.empty() || got[0] != '=') return std::nullopt;
  return got.substr(1);
}

}  // namespace qz::testing
