#include "core/desktop/keychain_store.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/headless_app.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::core {
namespace {

using ::qz::testing::ErrorIs;
using ::qz::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr std::string_view kService = "QZ.secure-storage";

class KeychainStoreTest : public ::testing::Test {
 protected:
  std::vector<std::vector<std::string>> calls() const {
    return qz::testing::recorded_calls(home_.tool_state_dir(), "security");
  }
  // Makes the stand-in answer a read of `account` with exactly `output` on standard output.
  void put_tool_output(std::string_view account, std::string_view output) {
    nlohmann::json items = nlohmann::json::array();
    items.push_back({{"service", kService},
                     {"account", account},
                     {"password_hex", ""},
                     {"stdout_hex", hex_encode(output)}});
    qz::testing::write_file(home_.tool_state_dir() / "security.items.json", items.dump());
  }
  void refuse(std::string_view subcommand) {
    qz::testing::write_file(home_.tool_state_dir() / ("security.refuse-" + std::string(subcommand)),
                            "");
  }

  qz::testing::ScopedHome home_;
  HeadlessApp app_;
};

TEST_F(KeychainStoreTest, ServiceIsTheDataDirectoryName) {
  EXPECT_EQ(secure_storage_service(app_), kService);
}

TEST_F(KeychainStoreTest, AcceptsKeysOfOneAndOneHundredTwentyCharacters) {
  const std::string long_key = "Az09._-" + std::string(113, 'k');
  ASSERT_EQ(long_key.size(), 120u);
  for (const std::string& key : {std::string("a"), long_key}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(write_secure_storage_value(app_, key, "v"), IsOk());
    EXPECT_THAT(read_secure_storage_value(app_, key), Optional(Optional(std::string("v"))));
    EXPECT_THAT(remove_secure_storage_value(app_, key), IsOk());
  }
}

TEST_F(KeychainStoreTest, RefusesBadKeysBeforeAnyToolRuns) {
  const std::string bad_keys[] = {"", std::string(121, 'k'), "a b", "a/b", "cl\xC3\xA9"};
  for (const std::string& key : bad_keys) {
    SCOPED_TRACE(key);
    EXPECT_THAT(read_secure_storage_value(app_, key), ErrorIs("安全存储 key 无效"));
    EXPECT_THAT(write_secure_storage_value(app_, key, "v"), ErrorIs("安全存储 key 无效"));
    EXPECT_THAT(remove_secure_storage_value(app_, key), ErrorIs("安全存储 key 无效"));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(KeychainStoreTest, RunsTheToolWithTheValueOnlyOnItsInput) {
  const std::string secret = "s3cr3t value";
  ASSERT_THAT(write_secure_storage_value(app_, "token", secret), IsOk());
  ASSERT_THAT(read_secure_storage_value(app_, "token"), Optional(Optional(secret)));
  ASSERT_THAT(remove_secure_storage_value(app_, "token"), IsOk());
  EXPECT_THAT(
      calls(),
      ElementsAre(ElementsAre("add-generic-password", "-U", "-s", kService, "-a", "token", "-w"),
                  ElementsAre("find-generic-password", "-s", kService, "-a", "token", "-w"),
                  ElementsAre("delete-generic-password", "-s", kService, "-a", "token")));
  const std::string recorded = qz::testing::read_file(home_.tool_state_dir() / "security.calls");
  EXPECT_EQ(recorded.find("s3cr3t"), std::string::npos);
}

TEST_F(KeychainStoreTest, WriteReplacesTheValue) {
  ASSERT_THAT(write_secure_storage_value(app_, "k", "first"), IsOk());
  ASSERT_THAT(write_secure_storage_value(app_, "k", "second"), IsOk());
  EXPECT_THAT(read_secure_storage_value(app_, "k"), Optional(Optional(std::string("second"))));
}

TEST_F(KeychainStoreTest, MissingItemReadsAsNoneAndRemovesWithoutError) {
  EXPECT_THAT(read_secure_storage_value(app_, "never"), Optional(std::optional<std::string>()));
  EXPECT_THAT(remove_secure_storage_value(app_, "never"), IsOk());
}

TEST_F(KeychainStoreTest, EmptyValueComesBackEmptyNotNone) {
  ASSERT_THAT(write_secure_storage_value(app_, "k", ""), IsOk());
  EXPECT_THAT(read_secure_storage_value(app_, "k"), Optional(Optional(std::string())));
}

TEST_F(KeychainStoreTest, JsonWithNonAsciiTextRoundTripsThroughTheToolsHexAnswer) {
  const std::string value = "{\"名\":\"值\"}";
  ASSERT_THAT(write_secure_storage_value(app_, "prefs", value), IsOk());
  EXPECT_THAT(read_secure_storage_value(app_, "prefs"), Optional(Optional(value)));
}

TEST_F(KeychainStoreTest, ReadsTheToolsAnswerByTheLineEndAndHexRules) {
  struct Case {
    std::string output;  // The tool's standard output.
    std::string value;   // What the read gives.
  };
  const Case cases[] = {
      {"plain\n", "plain"},
      {"plain\r\n\n\r", "plain"},
      {"in\nside\n", "in\nside"},
      {"\n", ""},
      {"7b2261223a317d\n", "{\"a\":1}"},
      {"7B2261223A317D\n", "{\"a\":1}"},
      {hex_encode(std::string_view("ORVANE_SENSITIVE_PREFS_V1:abc")) + "\n",
       "ORVANE_SENSITIVE_PREFS_V1:abc"},
      {"414243\n", "414243"},  // Decodes to "ABC": neither form, stays.
      {"7b2\n", "7b2"},        // Odd length.
      {"7b22zz\n", "7b22zz"},  // Not all digits.
      {"7bff\n", "7bff"},      // Decoding is not UTF-8.
      {"cafe\n", "cafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    put_tool_output("k", c.output);
    EXPECT_THAT(read_secure_storage_value(app_, "k"), Optional(Optional(c.value)));
  }
}

TEST_F(KeychainStoreTest, AnswerThatIsNotUtf8IsAnError) {
  put_tool_output("k", "ab\xFF\n");
  EXPECT_THAT(read_secure_storage_value(app_, "k"),
              ErrorIs("Keychain 内容不是有效文本：invalid utf-8 sequence of 1 bytes from index 2"));
}

TEST_F(KeychainStoreTest, ToolRefusalsGiveTheStoresTexts) {
  ASSERT_THAT(write_secure_storage_value(app_, "k", "v"), IsOk());
  refuse("find-generic-password");
  refuse("add-generic-password");
  refuse("delete-generic-password");
  EXPECT_THAT(read_secure_storage_value(app_, "k"), ErrorIs("读取 Keychain 失败"));
  EXPECT_THAT(write_secure_storage_value(app_, "k", "v"), ErrorIs("写入 Keychain 失败"));
  EXPECT_THAT(remove_secure_storage_value(app_, "k"), ErrorIs("删除 Keychain 失败"));
}

TEST_F(KeychainStoreTest, ToolThatCannotStartGivesTheSystemsText) {
  qz::testing::TempDir empty;
  qz::testing::ScopedEnv tools("QZ_TEST_TOOLS_DIR", empty.path().string());
  const std::string why = "No such file or directory (os error 2)";
  EXPECT_THAT(read_secure_storage_value(app_, "k"), ErrorIs("读取 Keychain 失败：" + why));
  EXPECT_THAT(write_secure_storage_value(app_, "k", "v"), ErrorIs("写入 Keychain 失败：" + why));
  EXPECT_THAT(remove_secure_storage_value(app_, "k"), ErrorIs("删除 Keychain 失败：" + why));
}

TEST_F(KeychainStoreTest, RefusesValuesThePromptCannotCarry) {
  for (const std::string& value :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_THAT(write_secure_storage_value(app_, "k", value), ErrorIs("写入 Keychain 失败"));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST(KeychainHexTest, DigitsAndPairs) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), std::nullopt);
  EXPECT_EQ(decode_hex_pair('7', 'B'), 0x7B);
  EXPECT_EQ(decode_hex_pair('x', '0'), std::nullopt);
  EXPECT_TRUE(is_all_hex_digits("09afAF"));
  EXPECT_FALSE(is_all_hex_digits(""));
  EXPECT_FALSE(is_all_hex_digits("0g"));
}

TEST(Utf8ErrorTextTest, NamesTheFirstFault) {
  EXPECT_EQ(utf8_error_text("ok \xE4\xB8\xAD"), std::nullopt);
  EXPECT_EQ(utf8_error_text("a\xC3"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_text("a\xE4\xB8x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(utf8_error_text("\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace qz::core
