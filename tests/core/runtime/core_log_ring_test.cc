/*
 * Tests push_core_log_line, which appends one parsed entry to a CoreLogRing, along with its
 * helpers extract_log_msg and normalize_log_level. An entry takes its level from a level= field
 * or, failing that, from the stream name. Its message is the msg= text after log redaction, and
 * its time is the push moment in milliseconds. The ring holds at most 300 entries and drops from
 * the front.
 */
#include "core/runtime/core_log_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock.h"

namespace qz::core {
namespace {

TEST(CoreLogRingTest, The301stPushDropsTheOldest) {
  CoreLogRing ring;
  for (int i = 0; i <= 300; ++i) push_core_log_line(ring, "stdout", "line " + std::to_string(i));
  ASSERT_EQ(ring.entries.size(), 300u);
  EXPECT_EQ(ring.entries.front().message, "line 1");
  EXPECT_EQ(ring.entries.back().message, "line 300");
}

TEST(CoreLogRingTest, LevelsByStreamAndField) {
  struct Case {
    std::string stream;
    std::string line;
    std::string level;
  };
  // A readable level= value wins over the stream even on stderr, where "fatal" normalizes to info.
  // An unterminated quote, or nothing after level=, falls back to the stream, but a quoted empty
  // value normalizes to info. Only the exact lowercase "stderr" maps to error.
  const Case cases[] = {
      {"stderr", "no level here", "error"},
      {"stdout", "no level here", "info"},
      {"stdout", "time=1 level=WARN msg=\"x\"", "warning"},
      {"stdout", "level=\"warning\" msg=\"x\"", "warning"},
      {"stdout", "level= \tdebug msg=x", "debug"},
      {"stdout", "level=Error", "error"},
      {"stderr", "level=fatal msg=x", "info"},
      {"stderr", "level=\"warn msg=x", "error"},
      {"stderr", "level=", "error"},
      {"stderr", "level=\"\" msg=x", "info"},
      {"Stderr", "x", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream + ": " + c.line);
    CoreLogRing ring;
    push_core_log_line(ring, c.stream, c.line);
    ASSERT_EQ(ring.entries.size(), 1u);
    EXPECT_EQ(ring.entries[0].level, c.level);
  }
}

TEST(CoreLogRingTest, MessageIsExtractedAndRedactedAndTimeIsNow) {
  CoreLogRing ring;
  const long long before = current_timestamp_millis();
  push_core_log_line(ring, "stdout", "level=info msg=\"GET https://x/a?token=1 failed\"");
  const long long after = current_timestamp_millis();
  ASSERT_EQ(ring.entries.size(), 1u);
  EXPECT_EQ(ring.entries[0].message, "GET [subscription-url] failed");
  // The time field is a decimal millisecond string, so reading the clock before and after the push
  // bounds it.
  const long long at = std::stoll(ring.entries[0].time);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST(ExtractLogMsgTest, Forms) {
  struct Case {
    std::string line;
    std::string msg;
  };
  // The quoted value ends at the first quote even after a backslash, so msg="say \"hi\"" yields
  // `say \`. Inner spaces are kept, and an unterminated quote keeps the rest of the line. A line
  // with no quoted msg comes back whole, only trimmed.
  const Case cases[] = {
      {"time=\"t\" level=error msg=\"dial tcp 1.2.3.4:443: i/o timeout\"",
       "dial tcp 1.2.3.4:443: i/o timeout"},
      {"  plain line \t", "plain line"},
      {"msg=\"say \\\"hi\\\"\"", "say \\"},
      {"msg=\"unterminated", "unterminated"},
      {"msg=\" padded \"", " padded "},
      {"msg=bare", "msg=bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extract_log_msg(c.line), c.msg);
  }
}

TEST(NormalizeLogLevelTest, Forms) {
  // Only warn or warning, error and debug survive, regardless of case and surrounding spaces.
  // Every other value, the empty one included, becomes info.
  const std::pair<std::string, std::string> cases[] = {
      {"warn", "warning"}, {" WARNING ", "warning"}, {"error", "error"},
      {"Debug", "debug"},  {"info", "info"},         {"trace", "info"},
      {"fatal", "info"},   {"panic", "info"},        {"", "info"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_log_level(in), out) << in;
}

}  // namespace
}  // namespace qz::core
