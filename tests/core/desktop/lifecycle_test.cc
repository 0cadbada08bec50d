// The lifecycle's own steps that need no running core: the geo-data copy, the listeners a
// configuration asks for, the control-only configuration, and the stored configuration.
#include "core/desktop/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config/runtime_config.h"
#include "core/config/yaml_text.h"
#include "core/config_crypto/config_crypto.h"
#include "lib/headless_app.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;
using qz::testing::ErrorIs;
using qz::testing::IsOk;
using qz::testing::read_file;
using qz::testing::ScopedHome;
using qz::testing::TempDir;
using qz::testing::write_file;

constexpr std::array<std::string_view, 4> kGeoFiles = {"geoip.metadb", "ASN.mmdb", "GeoIP.dat",
                                                       "GeoSite.dat"};

class ScopedDevResources {
 public:
  explicit ScopedDevResources(fs::path dir) { set_dev_resource_dir_for_test(std::move(dir)); }
  ~ScopedDevResources() { set_dev_resource_dir_for_test(std::nullopt); }
};

void write_geodata(const fs::path& resources, std::string_view marker) {
  for (std::string_view name : kGeoFiles) {
    write_file(resources / "geodata" / name, std::string(marker) + ":" + std::string(name));
  }
}

TEST(GeoDataTest, CopiesTheResourceFilesThatAreMissing) {
  ScopedHome home;
  TempDir resources;
  TempDir runtime;
  write_geodata(resources.path(), "bundled");
  write_file(runtime.path() / "GeoIP.dat", "kept");
  HeadlessApp app(AppConfigValues{}, resources.path());

  log::Capture capture;
  ASSERT_THAT(sync_builtin_geo_data(app, runtime.path()), IsOk());
  EXPECT_EQ(read_file(runtime.path() / "GeoIP.dat"), "kept");
  EXPECT_EQ(read_file(runtime.path() / "ASN.mmdb"), "bundled:ASN.mmdb");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"已同步内置Geo数据 file=geoip.metadb target=[local-path]",
                                      "已同步内置Geo数据 file=ASN.mmdb target=[local-path]",
                                      "已同步内置Geo数据 file=GeoSite.dat target=[local-path]"}));
  // Nothing is left behind but the four files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(runtime.path())) ++entries;
  EXPECT_EQ(entries, 4u);
}

TEST(GeoDataTest, FallsBackToTheDevelopmentFolderAndNamesWhatIsMissing) {
  ScopedHome home;
  TempDir resources;
  TempDir dev;
  TempDir runtime;
  ScopedDevResources scoped(dev.path());
  write_geodata(dev.path(), "dev");
  write_file(resources.path() / "geodata" / "geoip.metadb", "bundled");
  HeadlessApp app(AppConfigValues{}, resources.path());

  ASSERT_THAT(sync_builtin_geo_data(app, runtime.path()), IsOk());
  EXPECT_EQ(read_file(runtime.path() / "geoip.metadb"), "bundled");
  EXPECT_EQ(read_file(runtime.path() / "GeoSite.dat"), "dev:GeoSite.dat");

  TempDir empty_dev;
  TempDir runtime2;
  ScopedDevResources none(empty_dev.path());
  EXPECT_THAT(sync_builtin_geo_data(app, runtime2.path()),
              ErrorIs("未找到内置Geo数据资源：geodata/ASN.mmdb"));
  // What was copied before the failure stays.
  EXPECT_TRUE(fs::exists(runtime2.path() / "geoip.metadb"));
}

TEST(GeoDataTest, TheSourceTreeShipsPlaceholders) {
  for (std::string_view name : kGeoFiles) {
    EXPECT_TRUE(fs::is_regular_file(dev_resource_dir() / "geodata" / name)) << name;
  }
}

TEST(ConfiguredListenersTest, ReadsPortsAndTheTunSwitch) {
  struct Case {
    std::string yaml;
    std::optional<std::uint16_t> mixed;
    std::optional<std::uint16_t> dns;
    bool tun;
  };
  const Case cases[] = {
      {"mixed-port: 7891\ndns: {listen: '0.0.0.0:1054'}\ntun: {enable: true}\n", 7891, 1054, true},
      {"mixed-port: 7891\ntun: {enable: false}\n", 7891, std::nullopt, false},
      {"mixed-port: '7891'\ndns: {listen: '0.0.0.0'}\ntun: {enable: 'true'}\n", std::nullopt,
       std::nullopt, false},
      {"mixed-port: 70000\ndns: {listen: '[::]:53'}\n", std::nullopt, 53, false},
      {"dns: [a]\ntun: [b]\n", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto root = config::read_yaml(c.yaml);
    ASSERT_THAT(root, IsOk());
    const ConfiguredListeners listeners = configured_listeners(*root);
    EXPECT_EQ(listeners.mixed_port, c.mixed);
    EXPECT_EQ(listeners.dns_port, c.dns);
    EXPECT_EQ(listeners.tun_enabled, c.tun);
  }
}

class StoredConfigTest : public ::testing::Test {
 protected:
  fs::path runtime_dir() const { return home_.data_dir(); }
  ConfigKeys write_keys() const { return config_keys_for_writing(app_, runtime_dir()); }

  ScopedHome home_;
  HeadlessApp app_;
  DesktopCoreState state_ = DesktopCoreState::make_default();
};

constexpr std::string_view kStoredYaml = R"(mixed-port: 7893
ipv6: true
dns:
  enable: true
  listen: 0.0.0.0:1053
proxies:
  - {name: a, type: socks5, server: 192.0.2.1, port: 1080}
proxy-groups:
  - {name: pick, type: select, proxies: [a, DIRECT]}
tun:
  enable: true
  device: Orvane
)";

TEST_F(StoredConfigTest, ControlConfigurationDropsPortsDnsAndTun) {
  EXPECT_THAT(state_.write_control_config_without_tun(config_keys_for_reading(app_)), ErrorIs("macOS核心配置路径缺失"));
  state_.config_path = runtime_dir() / "config.yaml";
  EXPECT_THAT(state_.write_control_config_without_tun(config_keys_for_reading(app_)), ErrorIs("macOS核心目录缺失"));

  ASSERT_THAT(state_.replace_current_config_yaml(app_, kStoredYaml, write_keys()), IsOk());
  auto path = state_.write_control_config_without_tun(config_keys_for_reading(app_));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, runtime_dir() / "config.control.yaml");
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto root = config::read_yaml(read_file(*path));
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ((*root)["mixed-port"].as<int>(), 0);
  EXPECT_FALSE((*root)["ipv6"].as<bool>());
  EXPECT_FALSE((*root)["dns"]["enable"].as<bool>());
  EXPECT_EQ((*root)["dns"]["listen"].as<std::string>(), "0.0.0.0:1053");
  EXPECT_FALSE((*root)["tun"]["enable"].as<bool>());
  EXPECT_EQ((*root)["proxy-groups"][0]["name"].as<std::string>(), "pick");
}

TEST_F(StoredConfigTest, ReplaceReadAndClear) {
  EXPECT_THAT(state_.current_config_yaml(app_, config_keys_for_reading(app_)), ErrorIs("核心配置尚未写入"));
  ASSERT_THAT(state_.replace_current_config_yaml(app_, kStoredYaml, write_keys()), IsOk());
  EXPECT_EQ(state_.runtime_dir, runtime_dir());
  EXPECT_EQ(state_.config_path, runtime_dir() / "config.yaml");
  // The text is sealed in the form a stored plaintext file runs in.
  const Result<std::string> secured = config::secure_stored_config(kStoredYaml, runtime_dir());
  ASSERT_THAT(secured, IsOk());
  EXPECT_EQ(state_.current_config_yaml(app_, config_keys_for_reading(app_)), secured);
  EXPECT_TRUE(read_file(runtime_dir() / "config.yaml").starts_with(kCoreConfigMagic));
  ASSERT_TRUE(state_.groups_payload.has_value());
  EXPECT_NE(state_.groups_payload->find("\"pick\""), std::string::npos);

  // A text the snapshot refuses leaves the file and the document as they were.
  const std::string groups = *state_.groups_payload;
  EXPECT_THAT(state_.replace_current_config_yaml(app_, "[1, 2]", write_keys()),
              ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_EQ(state_.groups_payload, groups);
  EXPECT_EQ(state_.current_config_yaml(app_, config_keys_for_reading(app_)), secured);

  state_.selection_cache["pick"] = "a";
  write_file(runtime_dir() / "config.runtime.yaml", "plain");
  auto cleared = state_.clear_current_config(app_);
  ASSERT_THAT(cleared, IsOk());
  EXPECT_FALSE(cleared->running);
  EXPECT_FALSE(fs::exists(runtime_dir() / "config.yaml"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "config.runtime.yaml"));
  EXPECT_FALSE(state_.config_path.has_value());
  EXPECT_FALSE(state_.groups_payload.has_value());
  EXPECT_TRUE(state_.selection_cache.empty());
  EXPECT_EQ(state_.runtime_dir, runtime_dir());
  EXPECT_THAT(state_.clear_current_config(app_), IsOk());
}

}  // namespace
}  // namespace qz::core
