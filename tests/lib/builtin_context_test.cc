#include "lib/builtin_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/page_assets.h"
#include "support/test_env.h"

namespace qz {
namespace {

TEST(BuiltinContextTest, HoldsTheConfigurationWindowProductAndIcon) {
  auto context = generated_context(embedded_page_assets());
  ASSERT_THAT(context, testing::IsOk());
  EXPECT_EQ(context->config.product_name, "QZ");
  EXPECT_EQ(context->config.identifier, "com.orvane.client");
  EXPECT_EQ(context->config.version, "1.6.5");
  ASSERT_EQ(context->config.windows.size(), 1u);
  const WindowEntry& main = context->config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "QZ");
  EXPECT_FALSE(main.create);
  EXPECT_EQ(main.width, 1280.0);
  EXPECT_EQ(main.height, 820.0);
  EXPECT_EQ(main.min_width, 1120.0);
  EXPECT_EQ(main.min_height, 720.0);
  EXPECT_FALSE(main.devtools);
  EXPECT_TRUE(main.resizable && main.maximizable && main.decorations && main.shadow);

  EXPECT_EQ(context->product.name, "QZ");
  EXPECT_EQ(context->product.version.to_string(), "1.6.5");
  EXPECT_EQ(context->product.description, "QZ VPN 加速器");
  EXPECT_EQ(context->product.package_name, "orvane_client_react");

  EXPECT_EQ(context->icon.width, 32);
  EXPECT_EQ(context->icon.height, 32);
  EXPECT_EQ(context->icon.rgba.size(), 4096u);
  EXPECT_EQ(context->permissions.allowed.size(), 125u);
}

TEST(BuiltinContextTest, ParsesSemanticVersions) {
  auto version = parse_semantic_version("1.6.5");
  ASSERT_THAT(version, testing::IsOk());
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 6u);
  EXPECT_EQ(version->patch, 5u);
  for (std::string_view bad : {"1.6", "1.6.x", "01.6.5", "1.6.5-beta", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
}

}  // namespace
}  // namespace qz
