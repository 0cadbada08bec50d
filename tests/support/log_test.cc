#include "support/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/clock.h"
#include "support/test_env.h"

namespace qz::log {
namespace {

namespace fs = std::filesystem;
using qz::testing::IsOk;
using qz::testing::TempDir;

// A clock that stands still until the test moves it.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return now_; }
  std::chrono::steady_clock::time_point steady_now() override { return steady_; }
  void sleep_for(std::chrono::milliseconds) override {}
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }

 private:
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1769879109);
  std::chrono::steady_clock::time_point steady_{};
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    set_clock_for_test(&clock_);
  }
  void TearDown() override {
    shutdown();
    set_clock_for_test(nullptr);
  }
  Status configure_in(const fs::path& folder, std::uint64_t max_bytes = 1048576) {
    return configure(Settings{folder, "QZ.log", max_bytes, 5, Level::kInfo});
  }
  std::vector<std::string> archives(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name != "QZ.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ManualClock clock_;
  TempDir dir_;
};

TEST_F(LogTest, WritesLinesInTheFixedFormatAndDropsDebug) {
  ASSERT_THAT(configure_in(dir_.path() / "logs"), IsOk());
  info("orvane_client_react_lib", "started");
  warn("orvane_client_react_lib::tray", "隐藏主窗口失败：x");
  error("t", "bad");
  debug("t", "never written");
  write(Level::kTrace, "t", "never written either");
  EXPECT_EQ(current_file(), dir_.path() / "logs" / "QZ.log");
  EXPECT_EQ(qz::testing::read_file(dir_.path() / "logs" / "QZ.log"),
            "[2026-01-31][17:05:09][INFO][orvane_client_react_lib] started\n"
            "[2026-01-31][17:05:09][WARN][orvane_client_react_lib::tray] 隐藏主窗口失败：x\n"
            "[2026-01-31][17:05:09][ERROR][t] bad\n");
}

TEST_F(LogTest, RotatesBeforeTheFileWouldPassTheLimitAndKeepsFiveArchives) {
  const fs::path folder = dir_.path() / "logs";
  ASSERT_THAT(configure_in(folder, 1048576), IsOk());
  const std::string message(1000, 'x');  // A line is 1000 + 36 bytes.
  const std::size_t line_size = 1000 + std::string("[2026-01-31][17:05:09][INFO][t] \n").size();
  const std::size_t lines_per_file = 1048576 / line_size;

  for (std::size_t i = 0; i < lines_per_file; ++i) info("t", message);
  EXPECT_TRUE(archives(folder).empty());
  EXPECT_EQ(fs::file_size(folder / "QZ.log"), lines_per_file * line_size);
  clock_.advance(std::chrono::seconds(1));
  info("t", message);  // Would pass 1 MiB: the file becomes an archive first.
  EXPECT_EQ(archives(folder), std::vector<std::string>{"QZ_2026-01-31_17-05-10.log"});
  EXPECT_EQ(fs::file_size(folder / "QZ.log"), line_size);

  for (int rotation = 0; rotation < 6; ++rotation) {
    clock_.advance(std::chrono::seconds(61));
    for (std::size_t i = 0; i < lines_per_file; ++i) info("t", message);
  }
  const std::vector<std::string> names = archives(folder);
  ASSERT_EQ(names.size(), 5u);
  // The oldest went first; names keep the archive form.
  EXPECT_EQ(names.front(), "QZ_2026-01-31_17-07-12.log");
  const std::regex form(R"(QZ_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_LE(fs::file_size(folder / name), 1048576u);
  }
}

TEST_F(LogTest, TwoRotationsInOneSecondKeepBothArchives) {
  const fs::path folder = dir_.path() / "logs";
  ASSERT_THAT(configure_in(folder, 100), IsOk());
  for (int i = 0; i < 3; ++i) info("t", std::string(80, 'a'));
  EXPECT_EQ(archives(folder), (std::vector<std::string>{"QZ_2026-01-31_17-05-09.log",
                                                        "QZ_2026-01-31_17-05-09_2.log"}));
}

TEST_F(LogTest, AFloodOfRotationsInOneSecondKeepsTheFiveNewestArchives) {
  const fs::path folder = dir_.path() / "logs";
  ASSERT_THAT(configure_in(folder, 100), IsOk());
  // Each line fills the file, so the next one archives it: lines 0..12 go to thirteen
  // archives, all within 17:05:09, and line 13 stays in the file.
  constexpr int kLines = 14;
  for (int i = 0; i < kLines; ++i) info("t", fmt::format("line {:02} {}", i, std::string(60, 'a')));
  EXPECT_EQ(archives(folder),
            (std::vector<std::string>{"QZ_2026-01-31_17-05-09_10.log", "QZ_2026-01-31_17-05-09_11.log",
                                      "QZ_2026-01-31_17-05-09_12.log", "QZ_2026-01-31_17-05-09_13.log",
                                      "QZ_2026-01-31_17-05-09_9.log"}));
  // The archive with sequence N holds line N - 1: the five kept are the newest lines.
  for (int sequence = 9; sequence <= 13; ++sequence) {
    const std::string text = qz::testing::read_file(
        folder / fmt::format("QZ_2026-01-31_17-05-09_{}.log", sequence));
    EXPECT_NE(text.find(fmt::format("line {:02} ", sequence - 1)), std::string::npos) << text;
  }
  EXPECT_NE(qz::testing::read_file(folder / "QZ.log").find("line 13 "), std::string::npos);
}

// This process's descriptors open on `file` (the same inode), each with its FD_CLOEXEC bit.
std::vector<std::pair<int, bool>> descriptors_on(const fs::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return {};
  std::vector<std::pair<int, bool>> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat seen {};
    if (::fstat(fd, &seen) != 0 || seen.st_dev != wanted.st_dev || seen.st_ino != wanted.st_ino) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    out.emplace_back(fd, flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST_F(LogTest, TheFileIsClosedOnExecAndAfterRotation) {
  const fs::path folder = dir_.path() / "logs";
  ASSERT_THAT(configure_in(folder, 100), IsOk());
  info("t", "first");
  const auto first = descriptors_on(folder / "QZ.log");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].second) << "descriptor " << first[0].first;

  info("t", std::string(80, 'a'));  // Rotates: the line no longer fits beside the first.
  ASSERT_EQ(archives(folder), std::vector<std::string>{"QZ_2026-01-31_17-05-09.log"});
  EXPECT_TRUE(descriptors_on(folder / "QZ_2026-01-31_17-05-09.log").empty());
  const auto second = descriptors_on(folder / "QZ.log");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].second) << "descriptor " << second[0].first;
  EXPECT_EQ(qz::testing::read_file(folder / "QZ.log"),
            "[2026-01-31][17:05:09][INFO][t] " + std::string(80, 'a') + "\n");
}

TEST_F(LogTest, CaptureRecordsWhatPassesTheFilter) {
  Capture capture;
  info("a", "one");
  debug("a", "two");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"one"});
  EXPECT_TRUE(capture.contains("on"));
  EXPECT_FALSE(capture.contains("two"));
}

TEST(EscapeLineTest, NoTextCanEndItsLine) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"x\n[2099-01-01][00:00:00][INFO][webview] FORGED", "x\\n[2099-01-01][00:00:00][INFO][webview] FORGED"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"next\u0085line", "next\\u0085line"},
      {"line\u2028para\u2029end", "line\\u2028para\\u2029end"},
      {"中文 and ü stay", "中文 and ü stay"},
      {"back\\slash \"quote\"", "back\\slash \"quote\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_line(c.text), c.escaped) << c.text;
  }
}

TEST(EscapeLineTest, CutsAtACharacterBoundaryWithinTheLimit) {
  EXPECT_EQ(escape_line("abcdef", 4), "abcd…");
  EXPECT_EQ(escape_line("abcd", 4), "abcd");
  EXPECT_EQ(escape_line("ab中", 4), "ab…");        // "中" takes three bytes.
  EXPECT_EQ(escape_line("ab\ncd", 3), "ab…");     // The escape "\n" is not split.
  const std::string huge(1100000, '\n');
  const std::string excerpt = escape_line(huge, 200);
  EXPECT_LE(excerpt.size(), 200u + std::string_view("…").size());
  EXPECT_EQ(excerpt.find('\n'), std::string::npos);
}

TEST_F(LogTest, ABoundedLineIsWrittenOncePerIntervalAndCountsTheRest) {
  Capture capture;
  BoundedLine line(std::chrono::milliseconds(1000));
  line.write(Level::kWarn, "t", "refused 1");
  line.write(Level::kWarn, "t", "refused 2");
  line.write(Level::kWarn, "t", "refused 3");
  clock_.advance(std::chrono::milliseconds(999));
  line.write(Level::kWarn, "t", "refused 4");
  clock_.advance(std::chrono::milliseconds(1));
  line.write(Level::kWarn, "t", "refused 5");
  line.write(Level::kWarn, "t", "refused 6");
  clock_.advance(std::chrono::seconds(5));
  line.write(Level::kWarn, "t", "refused 7");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "refused 1", "refused 5 (3 more left out)",
                                    "refused 7 (1 more left out)"}));
  for (const Record& r : capture.records()) EXPECT_EQ(r.level, Level::kWarn);
}

TEST_F(LogTest, ABoundedLineThatKeepsComingIsWrittenEverLessOften) {
  Capture capture;
  BoundedLine line(std::chrono::milliseconds(1000), std::chrono::seconds(60));
  // Ten minutes of ten lines a second: written at 0, 1, 3, 7, 15, 31 and 63 s, then every 60 s
  // (123 ... 543 s).
  for (int i = 0; i < 6000; ++i) {
    line.write(Level::kWarn, "t", "refused");
    clock_.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(capture.messages().size(), 7u + 8u);
  EXPECT_EQ(capture.messages()[1], "refused (9 more left out)");
  EXPECT_EQ(capture.messages()[2], "refused (19 more left out)");
  EXPECT_EQ(capture.messages().back(), "refused (599 more left out)");
  // The flood ends; the next line tells the rest of it. Once a line follows none left out,
  // the interval is the first again.
  clock_.advance(std::chrono::minutes(2));
  line.write(Level::kWarn, "t", "again");
  clock_.advance(std::chrono::minutes(1));
  line.write(Level::kWarn, "t", "quiet");
  clock_.advance(std::chrono::seconds(1));
  line.write(Level::kWarn, "t", "soon after");
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 18u);
  EXPECT_EQ(messages[15], "again (569 more left out)");
  EXPECT_EQ(messages[16], "quiet");
  EXPECT_EQ(messages[17], "soon after");
}

TEST_F(LogTest, AFloodOfBoundedLinesCannotRotateTheHistoryAway) {
  const fs::path folder = dir_.path() / "logs";
  ASSERT_THAT(configure_in(folder, 1048576), IsOk());
  info("t", "history");
  BoundedLine line(std::chrono::milliseconds(1000));
  const std::string big(1100000, 'x');
  for (int i = 0; i < 100; ++i) {
    line.write(Level::kWarn, "t", "refused " + escape_line(big, 200));
    clock_.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(archives(folder), std::vector<std::string>{});
  const std::string text = qz::testing::read_file(folder / "QZ.log");
  EXPECT_NE(text.find("] history\n"), std::string::npos);
  EXPECT_LT(text.size(), 11u * 400u);  // Ten seconds: ten short lines at most, and the first.
}

}  // namespace
}  // namespace qz::log
