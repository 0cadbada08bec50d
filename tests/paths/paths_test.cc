#include "paths/paths.h"

#include <gtest/gtest.h>

#include "lib/headless_app.h"
#include "support/test_env.h"

namespace qz::paths {
namespace {

using qz::testing::ErrorIs;
using qz::testing::IsOk;
using qz::testing::ScopedEnv;
using qz::testing::ScopedHome;

TEST(PathsTest, SanitizesDirectoryNames) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"QZ", "QZ"},
      {" My:App. ", "My-App"},
      {"a/b\\c", "a-b-c"},
      {"...", std::nullopt},
      {"..a b..", "a b"},
      {"\t", "-"},
      {"\nx\x7f", "-x-"},
      {"\u0085y", "-y"},  // U+0085 is a control character, replaced before trimming.
      {"\u3000 x \u3000", "x"},
      {"*?\"<>|", "------"},
      {" . . ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_dir_name(c.input), c.output);
  }
}

TEST(PathsTest, ChoosesTheDataDirectoryName) {
  EXPECT_EQ(configured_data_dir_name(std::string("QZ"), "com.orvane.client"), "QZ");
  EXPECT_EQ(configured_data_dir_name(std::string("..."), "com.orvane.client"), "com.orvane.client");
  EXPECT_EQ(configured_data_dir_name(std::nullopt, "my.id"), "my.id");
  EXPECT_EQ(configured_data_dir_name(std::string(" . "), ". ."), "com.orvane.client");
}

TEST(PathsTest, PlacesTheDataDirectoryUnderTheHome) {
  ScopedHome home;
  HeadlessApp app;
  EXPECT_EQ(app_data_dir_name(app), "QZ");
  auto runtime = app_runtime_dir(app);
  ASSERT_THAT(runtime, IsOk());
  EXPECT_EQ(*runtime, home.home() / "Library/Application Support/QZ");
  auto updates = app_update_download_dir(app);
  ASSERT_THAT(updates, IsOk());
  EXPECT_EQ(*updates, home.home() / "Library/Application Support/QZ/updates");
  EXPECT_FALSE(std::filesystem::exists(*runtime));  // Nothing is created.
}

TEST(PathsTest, AnEmptyHomeDefersToTheUserDatabase) {
  ScopedEnv empty_home("HOME", "");
  auto dir = app_data_dir_with_name("QZ");
  ASSERT_THAT(dir, IsOk());
  EXPECT_EQ(dir->filename(), "QZ");
  EXPECT_NE(dir->string().find("/Library/Application Support/QZ"), std::string::npos);
  EXPECT_TRUE(dir->is_absolute());
}

TEST(PathsTest, PathTextReplacesInvalidUtf8) {
  EXPECT_EQ(path_to_text(std::filesystem::path("/a/\xff/b")), "/a/\uFFFD/b");
}

}  // namespace
}  // namespace qz::paths
