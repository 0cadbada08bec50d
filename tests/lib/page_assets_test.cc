#include "lib/page_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/builtin_context.h"
#include "support/test_env.h"

namespace qz::testing {
const PageAssetTable& fixture_page_assets();
}

namespace qz {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kPolicy =
    "default-src 'self' asset: qz:; script-src 'self' 'unsafe-inline' https: blob:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' asset: qz: data: blob: http: https:; "
    "font-src 'self' asset: qz: data: https:; connect-src 'self' ipc: http: https: ws: wss:; "
    "frame-src http: https: blob:; object-src 'none'; base-uri 'self'";

class PageAssetsTest : public ::testing::Test {
 protected:
  PageAssetsTest() : context_(*generated_context(testing::fixture_page_assets())) {}
  BuiltinContext context_;
};

TEST_F(PageAssetsTest, ServesEveryRequestWithItsFallbackTypeAndHeaders) {
  struct Case {
    std::string_view url;
    std::string_view body_start;
    std::string_view content_type;
    bool policy;
  };
  const Case cases[] = {
      {"qz://localhost", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhost/", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhost/index.html", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhost/assets/j/main-Ab3d.js?v=3&x=1", "console.log", "text/javascript", false},
      {"qz://localhost/assets/j/main-Ab3d.js#top", "console.log", "text/javascript", false},
      {"qz://localhost/settings", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhost/assets/j/missing-1234.js", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhost/assets/a/st%79le-x1.css", "body{color:red}", "text/css", false},
      {"qz://localhost/about", "<html><body>about", "text/html", true},
      {"qz://localhost/guide/", "<p>guide", "text/html", true},
      {"qz://localhost/assets/a/pic-1.png", "\x89PNG", "image/png", false},
      {"qz://localhost/assets/a/blob.bin", "\x89PNG", "image/png", false},
      // An SVG opened by itself is a document that can run script: it carries the policy.
      {"qz://localhost/assets/a/icon-9.svg", "<svg", "image/svg+xml", true},
      {"qz://localhost/assets/a/page.svg", "<html>", "image/svg+xml", true},
      // The type is the asset's, however the request spelled the name.
      {"qz://localhost/assets/j/main-Ab3d%2ejs", "console.log", "text/javascript", false},
      {"qz://localhost/assets/j/main-Ab3d%2Ejs?x", "console.log", "text/javascript", false},
      {"qz://localhost/assets/a/style-x1%2ecss", "body{color:red}", "text/css", false},
      {"qz://localhost/assets/a/notes%2etxt", "plain notes", "text/plain", false},
      {"qz://localhost/assets/a/icon-9%2esvg", "<svg", "image/svg+xml", true},
      {"qz://localhost/abou%74", "<html><body>about", "text/html", true},
      {"qz://localhost/%61bout.html", "<html><body>about", "text/html", true},
      {"qz://localhost/assets/a/notes.txt", "plain notes", "text/plain", false},
      {"qz://localhost/assets/a/data.json", "{\"a\":1}", "application/json", false},
      {"https://example.com/assets/a/data.json", "<!DOCTYPE html>", "text/html", true},
      {"qz://localhostx/assets/a/data.json", "<!DOCTYPE html>", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = serve_page_request(context_, c.url);
    ASSERT_THAT(response, testing::IsOk());
    EXPECT_EQ(response->status, 200);
    EXPECT_THAT(response->body, StartsWith(std::string(c.body_start)));
    EXPECT_EQ(response->header("Content-Type"), std::string(c.content_type));
    EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "qz://localhost");
    if (c.policy) {
      EXPECT_EQ(response->header("Content-Security-Policy"), std::string(kPolicy));
    } else {
      EXPECT_EQ(response->header("Content-Security-Policy"), std::nullopt);
    }
  }
}

TEST_F(PageAssetsTest, FindsTheKeyThatMatched) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/assets/a/%73tyle-x1.css", "/assets/a/style-x1.css"},
      {"/Assets/a/style-x1.css", "/index.html"},  // Keys are case-sensitive.
      {"/nothing/here", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = find_page_asset(testing::fixture_page_assets(), c.path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->key, c.key);
  }
}

TEST(PageAssetLookupTest, TreatsAStreamThatDoesNotDecompressAsMissing) {
  static constexpr unsigned char kBroken[] = {0xff, 0xff, 0xff, 0xff};
  static constexpr unsigned char kEmptyStream[] = {0x06};  // Brotli for "".
  static constexpr PageAsset kEntries[] = {{"/app.js", {kBroken, sizeof kBroken}},
                                           {"/index.html", {kEmptyStream, sizeof kEmptyStream}}};
  std::int32_t slots[4] = {-1, -1, -1, -1};
  std::uint64_t seed = 0;
  for (;; ++seed) {
    const auto a = PageAssetTable::slot_of("/app.js", seed, 4);
    const auto b = PageAssetTable::slot_of("/index.html", seed, 4);
    if (a == b) continue;
    slots[a] = 0;
    slots[b] = 1;
    break;
  }
  const PageAssetTable table{kEntries, slots, seed};
  auto found = find_page_asset(table, "/app.js");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->key, "/index.html");
  EXPECT_EQ(found->bytes, "");

  std::int32_t only_script[4] = {-1, -1, -1, -1};
  only_script[PageAssetTable::slot_of("/app.js", seed, 4)] = 0;
  const PageAssetTable no_index{std::span<const PageAsset>(kEntries, 1), only_script, seed};
  EXPECT_EQ(find_page_asset(no_index, "/app.js"), std::nullopt);
}

TEST(PageAssetLookupTest, ARequestWithNoAssetAtAllFails) {
  static constexpr PageAsset kEntries[] = {{"/a.js", {}}};
  std::int32_t slots[2] = {-1, -1};
  slots[PageAssetTable::slot_of("/a.js", 0, 2)] = 0;
  BuiltinContext context = *generated_context(PageAssetTable{kEntries, slots, 0});
  const PageAssetTable table{kEntries, slots, 0};
  context.assets = &table;
  EXPECT_THAT(serve_page_request(context, "qz://localhost/b.js"), testing::ErrorContains("/b.js"));
}

TEST(PageContentTypeTest, RecognisesImagesAndHtmlByContentElseByExtension) {
  struct Case {
    std::string_view path;
    std::string_view bytes;
    std::string_view type;
  };
  const Case cases[] = {
      {"/x.txt", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"/x.js", "GIF89a....", "image/gif"},
      {"/x.css", "  \n<!doctype html><html>", "text/html"},
      {"/x.css", "<div>hi</div>", "text/html"},
      {"/x.css", "<divx>", "text/css"},
      {"/x.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
      {"/x.mjs", "export {}", "text/javascript"},
      {"/x.less", "a{}", "text/css"},
      {"/x.csv", "a,b", "text/csv"},
      {"/x.ico", "?", "image/vnd.microsoft.icon"},
      {"/x.jsonld", "{}", "application/ld+json"},
      {"/x.mp4", "?", "video/mp4"},
      {"/x.rtf", "?", "application/rtf"},
      {"/x.woff2", "?", "text/html"},
      {"/route", "?", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_content_type(c.path, c.bytes), c.type);
  }
}

TEST(EmbeddedPageTest, HoldsThePageEntryAndServesIt) {
  auto context = generated_context(embedded_page_assets());
  ASSERT_THAT(context, testing::IsOk());
  auto response = serve_page_request(*context, "qz://localhost/");
  ASSERT_THAT(response, testing::IsOk());
  EXPECT_THAT(response->body, HasSubstr("/assets/j/app.js"));
  EXPECT_EQ(response->header("Content-Security-Policy"), std::string(kPolicy));
  for (const PageAsset& asset : embedded_page_assets().entries) {
    EXPECT_EQ(embedded_page_assets().find(asset.key), &asset);
  }
}

}  // namespace
}  // namespace qz
