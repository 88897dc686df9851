// The embedded page: lookup with fallback, decoding, the script hash; the assembled configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "config/app_context.h"
#include "config/asset_table.h"
#include "config/window_icon.h"
#include "shell/gtk/asset_scheme.h"

namespace kelvad::config {
namespace {

using shell::gtk::decode_asset;

TEST(EmbeddedAssets, HoldsTheThreePageFilesInPathOrder) {
  const AssetTable& table = embedded_assets();
  ASSERT_EQ(table.assets.size(), 3u);
  EXPECT_EQ(table.assets[0].path, "/assets/index-8_ExkzeX.js");
  EXPECT_EQ(table.assets[0].content_type, "text/javascript");
  EXPECT_EQ(table.assets[1].path, "/assets/index-C0OkiBj6.css");
  EXPECT_EQ(table.assets[1].content_type, "text/css");
  EXPECT_EQ(table.assets[2].path, "/index.html");
  EXPECT_EQ(table.assets[2].content_type, "text/html");
  for (const Asset& a : table.assets) {
    auto bytes = decode_asset(a);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(bytes->size(), a.decoded_size) << a.path;
  }
  auto page = decode_asset(*table.lookup("/index.html"));
  EXPECT_NE(page->find("<title>Kelvad 柯维达</title>"), std::string::npos);
  EXPECT_NE(page->find("/assets/index-8_ExkzeX.js"), std::string::npos);
  EXPECT_NE(page->find("/assets/index-C0OkiBj6.css"), std::string::npos);
}

TEST(EmbeddedAssets, LookupFallsBackToThePage) {
  const AssetTable& table = embedded_assets();
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-8_ExkzeX.js", "/assets/index-8_ExkzeX.js"},
      {"/assets/index-C0OkiBj6.css", "/assets/index-C0OkiBj6.css"},
      {"/index", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-XXXXXXXX.js", "/index.html"},
      {"/ASSETS/index-8_ExkzeX.js", "/index.html"},
      {"/assets/index-8_ExkzeX.js/", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Asset* a = table.lookup(c.request);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->path, c.served);
  }
}

TEST(AssetLookup, TriesHtmlThenIndexBeforeThePage) {
  static const std::uint8_t none[] = {0};
  const std::array<Asset, 4> assets = {{
      {"/about.html", "text/html", none, 0},
      {"/about/index.html", "text/html", none, 0},
      {"/docs/index.html", "text/html", none, 0},
      {"/index.html", "text/html", none, 0},
  }};
  AssetTable table{assets, {}};
  EXPECT_EQ(table.lookup("/about")->path, "/about.html") << "\".html\" comes before \"/index.html\"";
  EXPECT_EQ(table.lookup("/docs")->path, "/docs/index.html");
  EXPECT_EQ(table.lookup("/missing")->path, "/index.html");
  AssetTable empty{{}, {}};
  EXPECT_EQ(empty.lookup("/index.html"), nullptr);
}

TEST(EmbeddedAssets, DamagedStreamsAreRefused) {
  const Asset& page = embedded_assets().assets[2];
  std::string damaged(reinterpret_cast<const char*>(page.brotli.data()), page.brotli.size() / 2);
  Asset cut = page;
  cut.brotli = {reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()};
  EXPECT_FALSE(decode_asset(cut)) << "half a brotli stream must not decode";
  Asset longer = page;
  longer.decoded_size += 1;
  EXPECT_FALSE(decode_asset(longer)) << "a stream shorter than its declared size must not pass";
}

TEST(EmbeddedAssets, ScriptHashIsTheHashOfTheDecodedScript) {
  const AssetTable& table = embedded_assets();
  ASSERT_EQ(table.script_hashes.size(), 1u);
  auto script = decode_asset(*table.lookup("/assets/index-8_ExkzeX.js"));
  ASSERT_TRUE(script);
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_TRUE(EVP_Digest(script->data(), script->size(), digest, &len, EVP_sha256(), nullptr));
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, 32);
  std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  EXPECT_EQ(table.script_hashes[0], expected);
  EXPECT_EQ(table.script_hashes[0].size(), 53u);
}

TEST(AppContext, IsAssembledFromTheConstants) {
  auto ctx = build_app_context(embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identity->version, "0.4.0");
  EXPECT_EQ(ctx->identity->semver.minor, 4u);
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, "Kelvad 柯维达");
  EXPECT_EQ(ctx->window.size.width, 680);
  EXPECT_EQ(ctx->window.size.height, 470);
  EXPECT_EQ(ctx->window.min_size.width, 560);
  EXPECT_EQ(ctx->window.min_size.height, 400);
  EXPECT_FALSE(ctx->window.max_size);
  EXPECT_EQ(ctx->build.frontend_dist, "../dist");
  EXPECT_EQ(ctx->build.dev_port, 5173);
  EXPECT_EQ(ctx->bundle.icons, (std::array<std::string_view, 3>{"icons/icon.ico", "icons/icon.icns", "icons/icon.png"}));
  EXPECT_EQ(ctx->allow_list.size(), 96u);
  EXPECT_EQ(ctx->assets, &embedded_assets());

  ASSERT_EQ(ctx->default_icon.size(), 1048576u);
  auto alpha = [&](int x, int y) { return ctx->default_icon[(static_cast<size_t>(y) * kIconSide + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "the background is transparent";
  EXPECT_EQ(alpha(256, 400), 255) << "the box is opaque";
}

}  // namespace
}  // namespace kelvad::config
