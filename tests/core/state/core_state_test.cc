#include "core/state/core_state.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/headless_app.h"
#include "support/fake_core_child.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

using qz::testing::FakeCoreChild;
using qz::testing::IsOk;
using qz::testing::ScopedHome;

TEST(CoreStateTest, AFreshStateIsStoppedWithTheDefaults) {
  DesktopCoreState state = DesktopCoreState::make_default();
  const CoreStatus status = state.status();
  EXPECT_EQ(status, (CoreStatus{false, "jp-tokyo-03", 0.0, 0.0, 0, 0.0, 0.0}));
  EXPECT_EQ(state.controller_addr, "127.0.0.1:9090");
  EXPECT_EQ(state.mixed_port, 7890);
  EXPECT_EQ(state.dns_port, 1053);
  EXPECT_FALSE(state.app_http_proxy_state().usable);
}

TEST(CoreStateTest, SecretsArePrintableFreshAndDifferent) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string secret = DesktopCoreState::make_default().controller_secret;
    EXPECT_EQ(secret.size(), 32u);
    for (char c : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CoreStateTest, SelectNodeStoresTheTextUnchanged) {
  DesktopCoreState state = DesktopCoreState::make_default();
  EXPECT_EQ(state.select_node("").selected_node, "");
  EXPECT_EQ(state.select_node("  hk ").selected_node, "  hk ");
}

TEST(CoreStateTest, RatesShowOnlyWhileASessionRuns) {
  DesktopCoreState state = DesktopCoreState::make_default();
  FakeCoreChild::Controls core;
  state.download_mbps = 12.5;
  state.upload_mbps = 1.5;
  EXPECT_EQ(state.status().download_mbps, 0.0);

  state.child = std::make_unique<FakeCoreChild>(&core);
  state.session_active = true;
  state.tun_enabled = true;
  state.mixed_port = 17890;
  EXPECT_EQ(state.status().download_mbps, 12.5);
  const HttpProxyState proxy = state.app_http_proxy_state();
  EXPECT_TRUE(proxy.usable);
  EXPECT_TRUE(proxy.tun_enabled);
  EXPECT_EQ(proxy.mixed_port, 17890);
  const StatusSnapshot snapshot = state.status_snapshot();
  ASSERT_TRUE(snapshot.controller.has_value());
  EXPECT_EQ(snapshot.controller->first, "127.0.0.1:9090");
  EXPECT_EQ(snapshot.controller->second, state.controller_secret);

  // The core ends: the next look notices it and clears the session.
  state.log_ring->entries.push_back({"info", "x", "1"});
  core.exit_status = "exit status: 0";
  EXPECT_FALSE(state.status().running);
  EXPECT_EQ(state.child, nullptr);
  EXPECT_EQ(state.download_mbps, 0.0);
  EXPECT_TRUE(state.log_ring->entries.empty());
}

TEST(CoreStateTest, AControlOnlyCoreIsNotUsableForTheRelay) {
  DesktopCoreState state = DesktopCoreState::make_default();
  FakeCoreChild::Controls core;
  state.child = std::make_unique<FakeCoreChild>(&core);
  EXPECT_FALSE(state.app_http_proxy_state().usable);
  // Not running: the snapshot resets the counters and empties the log.
  state.session_upload = 5;
  state.log_ring->entries.push_back({"info", "x", "1"});
  const StatusSnapshot snapshot = state.status_snapshot();
  EXPECT_FALSE(snapshot.controller.has_value());
  EXPECT_EQ(state.session_upload, 0u);
  EXPECT_TRUE(state.log_ring->entries.empty());
}

TEST(CoreStateTest, RuntimeDirectoryAndConfigPath) {
  ScopedHome home;
  HeadlessApp app;
  DesktopCoreState state = DesktopCoreState::make_default();
  auto dir = state.core_runtime_dir(app);
  ASSERT_THAT(dir, IsOk());
  EXPECT_EQ(*dir, home.data_dir());
  EXPECT_EQ(state.core_config_path(*dir), home.data_dir() / "config.yaml");
  state.runtime_dir = "/elsewhere";
  state.config_path = "/elsewhere/c.yaml";
  EXPECT_EQ(*state.core_runtime_dir(app), "/elsewhere");
  EXPECT_EQ(state.core_config_path("/ignored"), "/elsewhere/c.yaml");
}

TEST(CoreStateTest, ResetRuntimeStatsClearsTheTrafficFields) {
  DesktopCoreState state = DesktopCoreState::make_default();
  state.prev_traffic = TrafficSample{1, 2, 3, 4, {}};
  state.connection_samples["a"] = ConnectionSample{};
  state.tun_diag_signature = "sig";
  state.session_download = 9;
  state.upload_mbps = 3.0;
  state.reset_runtime_stats();
  EXPECT_FALSE(state.prev_traffic.has_value());
  EXPECT_TRUE(state.connection_samples.empty());
  EXPECT_TRUE(state.tun_diag_signature.empty());
  EXPECT_EQ(state.session_download, 0u);
  EXPECT_EQ(state.upload_mbps, 0.0);
}

}  // namespace
}  // namespace qz::core
