#include "core/config_crypto/config_crypto.h"

#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "core/desktop/keychain_store.h"
#include "lib/headless_app.h"
#include "support/log.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;
using ::qz::testing::ErrorContains;
using ::qz::testing::ErrorIs;
using ::qz::testing::IsOk;
using ::testing::Optional;

constexpr std::string_view kOpenFailed = "核心配置解密校验失败，可能密钥缺失或文件已损坏";
const std::string kKeyA = "ORVANE_CORE_KEY_V1:" + std::string(64, 'a');
const std::string kKeyB = "ORVANE_CORE_KEY_V1:" + std::string(64, 'b');

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class ConfigCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(core_dir_); }

  Status write(std::string_view text) { return write_core_config(app_, core_dir_, path_, text); }
  Result<std::string> read() { return read_core_config(app_, core_dir_, path_); }
  void put_file(std::string_view content) { qz::testing::write_file(path_, content); }
  std::string file() const { return qz::testing::read_file(path_); }
  void refuse_keychain_writes() {
    qz::testing::write_file(home_.tool_state_dir() / "security.refuse-add-generic-password", "");
  }
  // A locked Keychain refuses reads and writes alike.
  void lock_keychain() {
    refuse_keychain_writes();
    qz::testing::write_file(home_.tool_state_dir() / "security.refuse-find-generic-password", "");
  }
  void unlock_keychain() {
    fs::remove(home_.tool_state_dir() / "security.refuse-add-generic-password");
    fs::remove(home_.tool_state_dir() / "security.refuse-find-generic-password");
  }
  std::optional<std::string> keychain_item() {
    auto stored = read_secure_storage_value(app_, kCoreConfigKeyAccount);
    return stored ? *stored : std::nullopt;
  }

  qz::testing::ScopedHome home_;
  HeadlessApp app_;
  fs::path core_dir_ = home_.home() / "core";
  fs::path path_ = core_dir_ / "config.yaml";
};

TEST_F(ConfigCryptoTest, EmptyTextSealsToJustTheTag) {
  ASSERT_THAT(write(""), IsOk());
  const std::string stored = file();
  EXPECT_TRUE(
      std::regex_match(stored, std::regex("ORVANE_CORE_CONFIG_V1:[0-9a-f]{24}:[0-9a-f]{32}")))
      << stored;
  EXPECT_THAT(read(), Optional(std::string()));
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(ConfigCryptoTest, LargeTextRoundTripsAndEachWriteHasAFreshNonce) {
  std::string text;
  while (text.size() < 2 * 1024 * 1024)
    text += "proxies:\n  - name: 节点 ✓\n    server: a.example\n";
  ASSERT_THAT(write(text), IsOk());
  const std::string first = file();
  EXPECT_EQ(first.size(), 22 + 24 + 1 + (text.size() + 16) * 2);
  EXPECT_THAT(read(), Optional(text));
  ASSERT_THAT(write(text), IsOk());
  EXPECT_NE(file(), first);
  EXPECT_THAT(read(), Optional(text));
}

TEST_F(ConfigCryptoTest, PlainYamlComesBackUnchanged) {
  put_file("mixed-port: 7890\nmode: rule\n");
  EXPECT_THAT(read(), Optional(std::string("mixed-port: 7890\nmode: rule\n")));
}

TEST_F(ConfigCryptoTest, MalformedFilesGiveTheirTexts) {
  ASSERT_THAT(write_secure_storage_value(app_, kCoreConfigKeyAccount, kKeyA), IsOk());
  const std::string nonce(24, '0');
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"ORVANE_CORE_CONFIG_V1:", "加密核心配置格式无效"},
      {"ORVANE_CORE_CONFIG_V1:" + nonce, "加密核心配置格式无效"},
      {"ORVANE_CORE_CONFIG_V1:" + nonce + ":", "加密核心配置格式无效"},
      {"ORVANE_CORE_CONFIG_V1::00", "加密核心配置格式无效"},
      {"ORVANE_CORE_CONFIG_V1:" + nonce + ":00:111",
       "核心配置密文无效：Invalid character ':' at position 2"},
      {"ORVANE_CORE_CONFIG_V1:0z:00", "核心配置 nonce 无效：Invalid character 'z' at position 1"},
      {"ORVANE_CORE_CONFIG_V1:000:00", "核心配置 nonce 无效：Odd number of digits"},
      {"ORVANE_CORE_CONFIG_V1:" + nonce + ":abc", "核心配置密文无效：Odd number of digits"},
      {"ORVANE_CORE_CONFIG_V1:" + std::string(22, '0') + ":" + std::string(32, '0'),
       "核心配置 nonce 长度无效"},
      {"ORVANE_CORE_CONFIG_V1:" + nonce + ":" + std::string(30, '0'), std::string(kOpenFailed)},
      {"ORVANE_CORE_CONFIG_V1:" + nonce + ":" + std::string(64, '0'), std::string(kOpenFailed)},
      {"\xFF"
       "abc",
       "核心配置不是有效文本：invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put_file(c.content);
    EXPECT_THAT(read(), ErrorIs(c.error));
  }
}

TEST_F(ConfigCryptoTest, MissingFileAndMissingKey) {
  EXPECT_THAT(read(), ErrorIs("读取核心配置失败：No such file or directory (os error 2)"));
  put_file("ORVANE_CORE_CONFIG_V1:" + std::string(24, '0') + ":" + std::string(32, '0'));
  EXPECT_THAT(read(), ErrorIs("读取核心配置密钥失败：No such file or directory (os error 2)"));
}

TEST_F(ConfigCryptoTest, AChangedByteOrAnotherKeyFailsTheCheck) {
  ASSERT_THAT(write_secure_storage_value(app_, kCoreConfigKeyAccount, kKeyA), IsOk());
  ASSERT_THAT(write("mode: rule"), IsOk());
  const std::string good = file();
  const std::size_t nonce_at = 22;
  const std::size_t sealed_at = good.size() - 1;
  for (std::size_t at : {nonce_at, sealed_at}) {
    std::string bad = good;
    bad[at] = bad[at] == '0' ? '1' : '0';
    put_file(bad);
    EXPECT_THAT(read(), ErrorIs(std::string(kOpenFailed)));
  }
  put_file(good);
  ASSERT_THAT(write_secure_storage_value(app_, kCoreConfigKeyAccount, kKeyB), IsOk());
  EXPECT_THAT(read(), ErrorIs(std::string(kOpenFailed)));
  // A key file that holds no key, or another wrong key, changes nothing; one that holds the
  // sealing key opens the file although the Keychain's key does not.
  const fs::path key_path = core_config_key_path(core_dir_);
  for (const std::string& key_file : {std::string("not a key"), kKeyB}) {
    qz::testing::write_file(key_path, key_file);
    EXPECT_THAT(read(), ErrorIs(std::string(kOpenFailed)));
  }
  qz::testing::write_file(key_path, kKeyA);
  EXPECT_THAT(read(), Optional(std::string("mode: rule")));
}

TEST_F(ConfigCryptoTest, UpperCaseHexInTheFileIsAccepted) {
  ASSERT_THAT(write("dns: {}"), IsOk());
  const std::string stored = file();
  put_file(std::string(kCoreConfigMagic) + ascii_upper(stored.substr(kCoreConfigMagic.size())));
  EXPECT_THAT(read(), Optional(std::string("dns: {}")));
}

TEST_F(ConfigCryptoTest, KeyHeldByTheKeychainMeansNoKeyFile) {
  ASSERT_THAT(write("a: 1"), IsOk());
  EXPECT_FALSE(fs::exists(core_config_key_path(core_dir_)));
  auto stored = read_secure_storage_value(app_, kCoreConfigKeyAccount);
  ASSERT_THAT(stored, Optional(Optional(::testing::StartsWith("ORVANE_CORE_KEY_V1:"))));
  EXPECT_EQ((**stored).size(), 19u + 64u);
  EXPECT_THAT(read(), Optional(std::string("a: 1")));
}

TEST_F(ConfigCryptoTest, KeychainRefusingWritesFallsBackToAnOwnerOnlyKeyFile) {
  refuse_keychain_writes();
  log::Capture capture;
  ASSERT_THAT(write("a: 1"), IsOk());
  const fs::path key_path = core_dir_ / ".core-config.key";
  ASSERT_TRUE(fs::exists(key_path));
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(path_), 0600u);
  const std::string key_text = qz::testing::read_file(key_path);
  EXPECT_TRUE(std::regex_match(key_text, std::regex("ORVANE_CORE_KEY_V1:[0-9a-f]{64}")));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::kWarn);
  EXPECT_EQ(capture.records()[0].target, "orvane_client_react_lib::core::config_crypto");
  EXPECT_EQ(capture.records()[0].message,
            "写入系统安全存储失败，回退本地核心配置密钥：写入 Keychain 失败");

  EXPECT_THAT(read(), Optional(std::string("a: 1")));
  ASSERT_THAT(write("b: 2"), IsOk());  // Uses the key file again.
  EXPECT_EQ(qz::testing::read_file(key_path), key_text);
  EXPECT_THAT(read(), Optional(std::string("b: 2")));
}

TEST_F(ConfigCryptoTest, AWriteWhileTheKeychainIsLockedStaysReadableOnceItAnswersAgain) {
  ASSERT_THAT(write("first: 1"), IsOk());  // The key goes to the Keychain.
  const std::optional<std::string> keychain_key = keychain_item();
  ASSERT_TRUE(keychain_key.has_value());
  const fs::path key_path = core_config_key_path(core_dir_);

  // Locked: the Keychain's key cannot be read, so the write makes a key of its own and keeps
  // it in the key file.
  lock_keychain();
  ASSERT_THAT(write("second: 2"), IsOk());
  ASSERT_TRUE(fs::exists(key_path));
  const std::string file_key = qz::testing::read_file(key_path);
  EXPECT_NE(file_key, *keychain_key);
  EXPECT_THAT(read(), Optional(std::string("second: 2")));

  // Unlocked, the Keychain answers with its earlier key, which does not open the file.
  unlock_keychain();
  EXPECT_THAT(read(), Optional(std::string("second: 2")));
  // A write now keeps the key the stored file was sealed with, so the configuration still
  // reads when the Keychain is locked again.
  ASSERT_THAT(write("third: 3"), IsOk());
  EXPECT_THAT(read(), Optional(std::string("third: 3")));
  lock_keychain();
  EXPECT_THAT(read(), Optional(std::string("third: 3")));
  ASSERT_THAT(write("fourth: 4"), IsOk());
  EXPECT_THAT(read(), Optional(std::string("fourth: 4")));
  unlock_keychain();
  EXPECT_THAT(read(), Optional(std::string("fourth: 4")));

  // No key was replaced or removed on the way.
  EXPECT_EQ(keychain_item(), keychain_key);
  EXPECT_EQ(qz::testing::read_file(key_path), file_key);
}

TEST_F(ConfigCryptoTest, AWriteKeepsTheKeychainsKeyWhenItSealedTheStoredFile) {
  ASSERT_THAT(write_secure_storage_value(app_, kCoreConfigKeyAccount, kKeyA), IsOk());
  qz::testing::write_file(core_config_key_path(core_dir_), kKeyB);
  ASSERT_THAT(write("a: 1"), IsOk());  // No stored file yet: the Keychain's key.
  ASSERT_THAT(write("b: 2"), IsOk());
  // Only the Keychain's key opens it: with the Keychain unreadable, the key file's does not.
  lock_keychain();
  EXPECT_THAT(read(), ErrorIs(std::string(kOpenFailed)));
  unlock_keychain();
  EXPECT_THAT(read(), Optional(std::string("b: 2")));
}

TEST_F(ConfigCryptoTest, FailedRenameLeavesTheOldFileReadable) {
  ASSERT_THAT(write("old: true"), IsOk());
  set_core_config_rename_for_test([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  const Status interrupted = write("new: true");
  set_core_config_rename_for_test(nullptr);
  EXPECT_THAT(interrupted, ErrorIs("写入加密核心配置失败：Input/output error (os error 5)"));
  EXPECT_THAT(read(), Optional(std::string("old: true")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(core_dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // No temporary file is left behind.
}

TEST(ParseCoreConfigKeyTest, AcceptsAndRefuses) {
  const std::string digits = std::string(62, 'A') + "0f";
  EXPECT_THAT(parse_core_config_key("ORVANE_CORE_KEY_V1:" + digits), IsOk());
  EXPECT_THAT(parse_core_config_key("  " + digits + "\n"), IsOk());
  EXPECT_EQ((*parse_core_config_key(digits))[31], 0x0F);
  EXPECT_THAT(parse_core_config_key(std::string(62, 'a')), ErrorIs("核心配置密钥长度无效"));
  EXPECT_THAT(parse_core_config_key("abcdeX" + std::string(58, 'a')),
              ErrorIs("核心配置密钥无效：Invalid character 'X' at position 5"));
  EXPECT_THAT(parse_core_config_key(std::string(63, 'a')),
              ErrorIs("核心配置密钥无效：Odd number of digits"));
}

TEST(RandomBytesTest, GivesTheCountAskedFor) {
  auto bytes = random_bytes(32);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(*bytes, *random_bytes(32));
  EXPECT_THAT(nonce_from_bytes(std::vector<std::uint8_t>(11)), ErrorIs("核心配置 nonce 长度无效"));
  EXPECT_THAT(nonce_from_bytes(std::vector<std::uint8_t>(12)), IsOk());
}

TEST(RestrictFilePermissionsTest, ReportsTheSystemsText) {
  EXPECT_THAT(restrict_file_permissions("/nonexistent/qz/file"),
              ErrorContains("收紧核心配置文件权限失败：No such file or directory"));
}

}  // namespace
}  // namespace qz::core
