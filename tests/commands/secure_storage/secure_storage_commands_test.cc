#include "commands/secure_storage/secure_storage_commands.h"

#include "core/config_crypto/config_crypto.h"
#include "lib/headless_app.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::commands {
namespace {

using ::qz::testing::ErrorIs;
using ::qz::testing::IsOk;
using ::testing::Optional;

class SecureStorageCommandsTest : public ::testing::Test {
 protected:
  CommandAnswer call(std::string name, Json args) {
    return app_.call_and_wait(std::move(name), std::move(args));
  }

  qz::testing::ScopedHome home_;
  HeadlessApp app_;
};

TEST_F(SecureStorageCommandsTest, SetGetRemove) {
  EXPECT_THAT(call("secure_storage_set", {{"args", {{"key", "session"}, {"value", "abc"}}}}),
              Optional(Json(nullptr)));
  EXPECT_THAT(call("secure_storage_get", {{"args", {{"key", "session"}}}}),
              Optional(Json({{"value", "abc"}})));
  EXPECT_THAT(call("secure_storage_remove", {{"args", {{"key", "session"}}}}),
              Optional(Json(nullptr)));
  EXPECT_THAT(call("secure_storage_get", {{"args", {{"key", "session"}}}}),
              Optional(Json({{"value", nullptr}})));
}

TEST_F(SecureStorageCommandsTest, RecordsMayComeAsArrays) {
  EXPECT_THAT(call("secure_storage_set", {{"args", Json::array({"k", "v"})}}),
              Optional(Json(nullptr)));
  EXPECT_THAT(call("secure_storage_get", {{"args", Json::array({"k"})}}),
              Optional(Json({{"value", "v"}})));
}

TEST_F(SecureStorageCommandsTest, ArgumentErrors) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"secure_storage_set", Json::object(),
       "invalid args `args` for command `secure_storage_set`: command secure_storage_set "
       "missing required key args"},
      {"secure_storage_set",
       {{"args", {{"key", "k"}}}},
       "invalid args `args` for command `secure_storage_set`: missing field `value`"},
      {"secure_storage_set",
       {{"args", Json::array({"k"})}},
       "invalid args `args` for command `secure_storage_set`: invalid length 1, expected struct "
       "SecureStorageSetArgs with 2 elements"},
      {"secure_storage_get",
       {{"args", Json::array()}},
       "invalid args `args` for command `secure_storage_get`: invalid length 0, expected struct "
       "SecureStorageGetArgs with 1 element"},
      {"secure_storage_get",
       {{"args", {{"key", 5}}}},
       "invalid args `args` for command `secure_storage_get`: invalid type: integer `5`, "
       "expected a string"},
      {"secure_storage_remove",
       {{"args", "k"}},
       "invalid args `args` for command `secure_storage_remove`: invalid type: string \"k\", "
       "expected struct SecureStorageGetArgs"},
      {"secure_storage_get", {{"args", {{"key", "bad key"}}}}, "安全存储 key 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_THAT(call(c.command, c.args), ErrorIs(c.error));
  }
  EXPECT_TRUE(qz::testing::recorded_calls(home_.tool_state_dir(), "security").empty());
}

TEST_F(SecureStorageCommandsTest, TheConfigurationKeyIsOutOfThePagesReach) {
  namespace fs = std::filesystem;
  const fs::path core_dir = home_.home() / "core";
  const fs::path config = core_dir / "config.yaml";
  fs::create_directories(core_dir);
  ASSERT_THAT(core::write_core_config(app_, core_dir, config, "mode: rule\n"), IsOk());
  const std::size_t tool_calls =
      qz::testing::recorded_calls(home_.tool_state_dir(), "security").size();

  const std::string account(core::kCoreConfigKeyAccount);
  for (const std::string& key : {account, " " + account + " ", ascii_upper(account)}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(call("secure_storage_get", {{"args", {{"key", key}}}}),
                ErrorIs("安全存储 key 无效"));
    EXPECT_THAT(call("secure_storage_set", {{"args", {{"key", key}, {"value", "x"}}}}),
                ErrorIs("安全存储 key 无效"));
    EXPECT_THAT(call("secure_storage_remove", {{"args", {{"key", key}}}}),
                ErrorIs("安全存储 key 无效"));
  }
  // No tool ran, and the configuration still opens with its key.
  EXPECT_EQ(qz::testing::recorded_calls(home_.tool_state_dir(), "security").size(), tool_calls);
  EXPECT_THAT(core::read_core_config(app_, core_dir, config),
              Optional(std::string("mode: rule\n")));
  // Keys that only resemble it stay the page's own.
  EXPECT_THAT(call("secure_storage_set", {{"args", {{"key", account + ".page"}, {"value", "v"}}}}),
              Optional(Json(nullptr)));
}

TEST_F(SecureStorageCommandsTest, ToolFailureBecomesTheRejection) {
  qz::testing::write_file(home_.tool_state_dir() / "security.refuse-add-generic-password", "");
  EXPECT_THAT(call("secure_storage_set", {{"args", {{"key", "k"}, {"value", "v"}}}}),
              ErrorIs("写入 Keychain 失败"));
}

}  // namespace
}  // namespace qz::commands
