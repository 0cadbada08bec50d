#include "core/desktop/core_binary.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/headless_app.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;
using ::qz::testing::ErrorIs;
using ::qz::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr std::string_view kContent = "core-binary-v1";
constexpr std::string_view kDigest =
    "cbd88262368cc88a3b562dd677e7bbb0f307b6e68e2aba455c553d75ef8501d9";
constexpr std::string_view kDevWarning = "开发核心校验清单缺失 path=[local-path]";

fs::path make_file(const fs::path& path, std::string_view content, fs::perms mode) {
  qz::testing::write_file(path, content);
  fs::permissions(path, mode);
  return path;
}

fs::path make_exec(const fs::path& path, std::string_view content = kContent) {
  return make_file(path, content, fs::perms(0755));
}

void write_manifest(const fs::path& dir, std::string_view name, std::uint64_t size,
                    std::string_view digest) {
  qz::testing::write_file(
      dir / "core-manifest.json",
      fmt::format(R"({{"binary":{{"name":"{}","size":{},"sha256":"{}"}},"note":1}})", name, size,
                  digest));
}

class CoreBinaryTest : public ::testing::Test {
 protected:
  CoreBinaryTest() { set_dev_core_binary_dir_for_test(dev_dir_); }
  ~CoreBinaryTest() override { set_dev_core_binary_dir_for_test(std::nullopt); }

  fs::path resource_core() const { return resources_.path() / "core"; }

  qz::testing::ScopedHome home_;
  qz::testing::TempDir resources_;
  qz::testing::TempDir work_;
  fs::path dev_dir_ = work_.path() / "dev";  // Absent unless a test makes it.
  qz::testing::ScopedEnv no_override_{"ORVANE_CORE_BIN", std::nullopt};
  HeadlessApp app_{AppConfigValues{}, resources_.path()};
};

TEST_F(CoreBinaryTest, OverrideWithoutManifestIsReturnedWithOneWarning) {
  const fs::path core = make_file(work_.path() / "bin" / "anything.txt", "x", fs::perms(0644));
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", core.string());
  log::Capture capture;
  EXPECT_THAT(resolve_core_binary(app_), Optional(core));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::kWarn);
  EXPECT_EQ(capture.records()[0].target, "orvane_client_react_lib::core::desktop");
  EXPECT_EQ(capture.records()[0].message, kDevWarning);
}

TEST_F(CoreBinaryTest, OverrideNamingNothingFallsThroughSilently) {
  const fs::path bundled = make_exec(resource_core() / "mihomo");
  write_manifest(resource_core(), "mihomo", kContent.size(), kDigest);
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", (work_.path() / "missing").string());
  log::Capture capture;
  EXPECT_THAT(resolve_core_binary(app_), Optional(bundled));
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(CoreBinaryTest, OverrideWithManifestIsVerified) {
  const fs::path dir = work_.path() / "bin";
  const fs::path core = make_exec(dir / "mihomo");
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", core.string());
  write_manifest(dir, "mihomo", kContent.size(), kDigest);
  EXPECT_THAT(resolve_core_binary(app_), Optional(core));
  write_manifest(dir, "mihomo", kContent.size(), std::string(63, '0'));
  EXPECT_THAT(resolve_core_binary(app_), ErrorIs("核心文件完整性校验失败：" + core.string()));
}

TEST_F(CoreBinaryTest, VerifiedResolutionKeepsTheManifestsDigest) {
  // The manifest may write the digest in capitals; it comes back lower-case.
  const fs::path bundled = make_exec(resource_core() / "mihomo");
  write_manifest(resource_core(), "mihomo", kContent.size(),
                 "CBD88262368CC88A3B562DD677E7BBB0F307B6E68E2ABA455C553D75EF8501D9");
  auto resolved = resolve_verified_core_binary(app_);
  ASSERT_THAT(resolved, IsOk());
  EXPECT_EQ(resolved->path, bundled);
  EXPECT_EQ(resolved->sha256, std::optional<std::string>(kDigest));

  // A file that no manifest vouches for comes without a digest.
  const fs::path core = make_exec(work_.path() / "bin" / "mihomo");
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", core.string());
  resolved = resolve_verified_core_binary(app_);
  ASSERT_THAT(resolved, IsOk());
  EXPECT_EQ(resolved->path, core);
  EXPECT_EQ(resolved->sha256, std::nullopt);
}

TEST_F(CoreBinaryTest, OverrideAndManifestMustNameTheSameFile) {
  const fs::path dir = work_.path() / "bin";
  const fs::path core = make_exec(dir / "mihomo");
  make_exec(dir / "other");
  write_manifest(dir, "other", kContent.size(), kDigest);
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", core.string());
  EXPECT_THAT(resolve_core_binary(app_), ErrorIs("核心路径与校验清单不一致：" + core.string()));
}

TEST_F(CoreBinaryTest, OverrideDifferingOnlyInCaseCountsAsTheSameFile) {
  const fs::path dir = work_.path() / "bin";
  make_exec(dir / "mihomo");
  const fs::path upper = make_exec(dir / "MIHOMO");
  write_manifest(dir, "mihomo", kContent.size(), kDigest);
  qz::testing::ScopedEnv env("ORVANE_CORE_BIN", upper.string());
  EXPECT_THAT(resolve_core_binary(app_), Optional(upper));
}

TEST_F(CoreBinaryTest, NormalizedPaths) {
  EXPECT_EQ(normalize_core_path("C:\\Apps\\Core"), "c:/apps/core");
  EXPECT_EQ(normalize_core_path("/Ä/ÖL/x"), "/ä/öl/x");
  EXPECT_EQ(normalize_core_path(std::string("/a\xFF")), "/a\xEF\xBF\xBD");
  EXPECT_EQ(normalize_core_path("/a/./b"), "/a/./b");
}

TEST_F(CoreBinaryTest, ResourceFolderWithoutManifestEndsTheSearch) {
  make_exec(resource_core() / "mihomo");
  make_exec(dev_dir_ / "mihomo");
  EXPECT_THAT(resolve_core_binary(app_),
              ErrorIs("核心校验清单缺失：" + (resource_core() / "core-manifest.json").string() +
                      "，请重新安装应用"));
}

TEST_F(CoreBinaryTest, DevelopmentFolderIsTheLastSource) {
  const fs::path dev = make_exec(dev_dir_ / "mihomo");
  EXPECT_THAT(resolve_core_binary(app_), Optional(dev));
}

TEST_F(CoreBinaryTest, NoSourceGivesTheNotFoundText) {
  EXPECT_THAT(resolve_core_binary(app_),
              ErrorIs("未找到macOS核心二进制，请先运行 scripts/build-desktop-core 或设置 "
                      "ORVANE_CORE_BIN"));
}

TEST_F(CoreBinaryTest, UnresolvableResourceFolder) {
  HeadlessApp no_resources;
  EXPECT_THAT(resolve_core_binary(no_resources), ErrorIs("解析核心资源目录失败：unknown path"));
}

TEST_F(CoreBinaryTest, InvalidManifestNames) {
  const fs::path dir = resource_core();
  make_exec(dir / "mihomo.bin");
  make_exec(dir / ".mihomo");
  make_file(dir / "plain", kContent, fs::perms(0644));
  fs::create_directories(dir / "sub");
  fs::permissions(dir / "sub", fs::perms(0755));
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"", "核心校验清单中的文件名无效"},
      {"a/b", "核心校验清单中的文件名无效"},
      {"a\\\\b", "核心校验清单中的文件名无效"},
      {"core-manifest.json", "核心校验清单中的文件名无效"},
      {"mihomo.bin", "核心校验清单指向的二进制无效：" + (dir / "mihomo.bin").string()},
      {".mihomo", "核心校验清单指向的二进制无效：" + (dir / ".mihomo").string()},
      {"plain", "核心校验清单指向的二进制无效：" + (dir / "plain").string()},
      {"sub", "核心校验清单指向的二进制无效：" + (dir / "sub").string()},
      {"absent", "核心校验清单指向的二进制无效：" + (dir / "absent").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(dir, c.name, kContent.size(), kDigest);
    EXPECT_THAT(resolve_core_binary(app_), ErrorIs(c.error));
  }
}

TEST_F(CoreBinaryTest, VerificationBySizeAndDigest) {
  const fs::path core = make_exec(work_.path() / "mihomo");
  const CoreManifestBinary entry{"mihomo", kContent.size(), std::string(kDigest)};
  EXPECT_THAT(verify_core_binary(core, entry), IsOk());
  CoreManifestBinary upper = entry;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_THAT(verify_core_binary(core, upper), IsOk());
  CoreManifestBinary short_digest = entry;
  short_digest.sha256.pop_back();
  EXPECT_THAT(verify_core_binary(core, short_digest),
              ErrorIs("核心文件完整性校验失败：" + core.string()));
  make_exec(core, std::string(kContent) + "!");
  EXPECT_THAT(verify_core_binary(core, entry), ErrorIs("核心文件大小校验失败：" + core.string()));
  EXPECT_THAT(verify_core_binary(work_.path() / "none", entry),
              ErrorIs("读取核心文件信息失败：No such file or directory (os error 2)"));
}

TEST_F(CoreBinaryTest, ManifestReaderForms) {
  const fs::path dir = work_.path() / "m";
  const auto read_with = [&](std::string_view text) {
    qz::testing::write_file(dir / "core-manifest.json", text);
    return read_core_manifest(dir, true);
  };
  auto array_form = read_with(R"([["mihomo", 14, "AB"]])");
  ASSERT_THAT(array_form, IsOk());
  ASSERT_TRUE(array_form->has_value());
  EXPECT_EQ((*array_form)->binary.name, "mihomo");
  EXPECT_EQ((*array_form)->binary.size, 14u);
  EXPECT_EQ((*array_form)->binary.sha256, "AB");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"binary":{"name":"a","name":"b","size":1,"sha256":"x"}})",
       "解析核心校验清单失败：duplicate field `name`"},
      {R"({"binary":{"name":"a","size":1,"sha256":"x"},"binary":{}})",
       "解析核心校验清单失败：duplicate field `binary`"},
      {R"([["a", 1]])",
       "解析核心校验清单失败：invalid length 2, expected struct CoreManifestBinary with 3 "
       "elements"},
      {R"([])",
       "解析核心校验清单失败：invalid length 0, expected struct CoreManifest with 1 element"},
      {R"({"binary":{"name":"a","size":1}})", "解析核心校验清单失败：missing field `sha256`"},
      {R"({"binary":{"name":"a","size":-1,"sha256":"x"}})",
       "解析核心校验清单失败：invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(read_with(c.text), ErrorIs(c.error));
  }
  EXPECT_THAT(read_with("{"), ::qz::testing::ErrorContains("解析核心校验清单失败："));
  EXPECT_THAT(read_with("\xFF"),
              ErrorIs("读取核心校验清单失败：stream did not contain valid UTF-8"));
}

TEST_F(CoreBinaryTest, FolderWithoutManifestGivesTheNewestExecutable) {
  const auto at = [](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                               std::chrono::seconds(seconds));
  };
  const fs::path older = make_exec(dev_dir_ / "mihomo-old");
  const fs::path newer = make_exec(dev_dir_ / "mihomo");
  at(older, 1);
  at(newer, 2);
  at(make_exec(dev_dir_ / "script.sh"), 3);
  at(make_exec(dev_dir_ / ".hidden"), 3);
  at(make_exec(dev_dir_ / "trailing."), 3);
  at(make_file(dev_dir_ / "data", "x", fs::perms(0644)), 3);
  fs::create_directories(dev_dir_ / "folder");
  at(dev_dir_ / "folder", 3);
  log::Capture capture;
  EXPECT_THAT(dev_core_binary(), Optional(Optional(newer)));
  EXPECT_THAT(capture.messages(), ElementsAre(std::string(kDevWarning)));
  at(older, 5);
  EXPECT_THAT(find_core_binary_in_dir(dev_dir_, false), Optional(Optional(older)));
}

TEST_F(CoreBinaryTest, FolderWithoutCandidatesOrMissingGivesNothing) {
  EXPECT_THAT(find_core_binary_in_dir(work_.path() / "absent", true),
              Optional(std::optional<fs::path>()));
  make_file(dev_dir_ / "data", "x", fs::perms(0644));
  EXPECT_THAT(find_core_binary_in_dir(dev_dir_, false), Optional(std::optional<fs::path>()));
}

TEST(CoreBinaryDefaultsTest, DevelopmentFolderHangsOffTheSourceFolder) {
  EXPECT_EQ(dev_core_binary_dir(), fs::path(QZ_SOURCE_DIR_FOR_TEST) / "../core/desktop-bin/macos");
}

}  // namespace
}  // namespace qz::core
