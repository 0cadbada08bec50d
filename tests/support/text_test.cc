#include "support/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/os_error.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/url.h"

namespace qz {
namespace {

using qz::testing::ErrorIs;
using qz::testing::IsOk;
using qz::testing::TempDir;

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(trim("\u2003x\u205f"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim("\xff x"), "\xff x");  // Invalid bytes are not white space.
}

TEST(TextTest, CaseChangesTouchAsciiOnly) {
  EXPECT_EQ(ascii_lower("ÄbC"), "Äbc");
  EXPECT_EQ(ascii_upper("äbc"), "äBC");
  EXPECT_TRUE(ascii_iequals("LocalHost", "localhost"));
}

TEST(TextTest, RepairsInvalidUtf8) {
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(utf8_lossy("\xe6\x97"), "\uFFFD");
  EXPECT_EQ(utf8_lossy("中文"), "中文");
  EXPECT_TRUE(is_valid_utf8("中文\uFFFD"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
}

TEST(TextTest, HexRoundTripAcceptsBothCases) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(UrlTest, ParsesWithTheAdapterRules) {
  auto url = parse_url("HTTPS://Example.COM:443/a%20b?x=1+2&y=%E4%B8%AD#f");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query_pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"x", "1 2"}, {"y", "中"}}));
  EXPECT_EQ(url->to_string(), "https://example.com/a%20b?x=1+2&y=%E4%B8%AD#f");

  auto v6 = parse_url("http://[::1]:8080");
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->host_unbracketed(), "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->path, "/");

  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_THAT(mail, IsOk());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->has_host());
}

TEST(UrlTest, ReportsParserMessages) {
  EXPECT_THAT(parse_url("not a url"), ErrorIs("relative URL without a base"));
  EXPECT_THAT(parse_url("/relative/path"), ErrorIs("relative URL without a base"));
  EXPECT_THAT(parse_url("http://"), ErrorIs("empty host"));
  EXPECT_THAT(parse_url("http://host:99999/"), ErrorIs("invalid port number"));
  EXPECT_THAT(parse_url("http://host:12ab/"), ErrorIs("invalid port number"));
  EXPECT_THAT(parse_url("http://[::1/"), ErrorIs("invalid IPv6 address"));
}

TEST(UrlTest, PercentDecodesEveryCompleteEscapeUpToTheLastByte) {
  struct Case {
    std::string_view text;
    std::string_view decoded;
  };
  const Case cases[] = {
      {"api%2ejs", "api.js"},
      {"style%2Ecss", "style.css"},
      {"a%2e", "a."},          // An escape that ends the text.
      {"%41", "A"},            // The whole text one escape.
      {"%41%42", "AB"},        // Two escapes, the second at the end.
      {"a%2", "a%2"},          // Incomplete: kept as written.
      {"a%", "a%"},
      {"%", "%"},
      {"%zz", "%zz"},          // Not hex: kept.
      {"%4g", "%4g"},
      {"a+b", "a+b"},          // "+" is not a space here.
      {"%E4%B8%AD", "中"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
  }
}

TEST(ProcessTest, RunsWithoutAShellAndCapturesBothStreams) {
  auto out = run_process({"/bin/sh", "-c", "printf '%s' \"$0\"; echo err >&2; exit 3", "a b;c"});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->stdout_text, "a b;c");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(exit_code_debug(*out), "Some(3)");

  ProcessOptions feed;
  feed.stdin_data = std::string(200000, 'z');
  auto cat = run_process({"cat"}, feed);
  ASSERT_THAT(cat, IsOk());
  EXPECT_EQ(cat->stdout_text.size(), 200000u);
  EXPECT_TRUE(cat->success());

  auto killed = run_process({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, 9);
  EXPECT_EQ(exit_code_debug(*killed), "None");

  EXPECT_THAT(run_process({"/nonexistent/tool"}),
              ErrorIs("No such file or directory (os error 2)"));
  EXPECT_THAT(run_process({"qz-no-such-tool-on-path"}),
              ErrorIs("No such file or directory (os error 2)"));
}

// Descriptors opened the careless way, without close-on-exec: a file open for appending, a
// listening loopback socket, both ends of a connection to it, and a pipe.
class InheritableDescriptors {
 public:
  explicit InheritableDescriptors(const std::filesystem::path& file) {
    add(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    const int listener = add(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = add(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    add(::accept(listener, nullptr, nullptr));
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe(ends), 0);
    add(ends[0]);
    add(ends[1]);
  }
  ~InheritableDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  int add(int fd) {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

// Reads a descriptor to its end and closes it.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The child shell lists its own descriptor table through a separate `ls` (whose own
// descriptors are not the shell's), then writes to its standard error.
constexpr const char* kListOwnDescriptors = "ls /proc/$$/fd; echo listed >&2; exit 0";

TEST(ProcessTest, ChildrenGetOnlyTheirStandardStreams) {
  TempDir dir;
  InheritableDescriptors open_here(dir.path() / "app.log");
  ASSERT_EQ(open_here.fds().size(), 6u);
  for (int fd : open_here.fds()) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  // Waited for, with all three streams piped.
  ProcessOptions feed;
  feed.stdin_data = "given\n";
  auto waited = run_process(
      {"/bin/sh", "-c", std::string("read line; echo \"$line\"; ") + kListOwnDescriptors}, feed);
  ASSERT_THAT(waited, IsOk());
  EXPECT_EQ(waited->stdout_text, "given\n0\n1\n2\n");
  EXPECT_EQ(waited->stderr_text, "listed\n");
  EXPECT_TRUE(waited->success());

  // Started the core's way: output and error piped, standard input the application's own.
  auto started = spawn_piped_process({"/bin/sh", "-c", kListOwnDescriptors}, {});
  ASSERT_THAT(started, IsOk());
  const std::string listed = read_to_end(started->stdout_fd);
  const std::string errors = read_to_end(started->stderr_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_EQ(listed, "0\n1\n2\n");
  EXPECT_EQ(errors, "listed\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessTest, AProgramReplacingItselfKeepsOnlyItsStandardStreams) {
  TempDir dir;
  InheritableDescriptors open_here(dir.path() / "app.log");
  int standard[3];
  for (int fd = 0; fd < 3; ++fd) standard[fd] = ::fcntl(fd, F_GETFD);

  close_on_exec_beyond_standard_streams();
  for (int fd : open_here.fds()) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(::fcntl(fd, F_GETFD), standard[fd]) << fd;
}

}  // namespace
}  // namespace qz
