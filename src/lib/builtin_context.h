// The built-in application context: the configuration (product, version, identifier, the
// window entry, the page's content security policy), the product information, the default
// window icon, the permission list of the shell's built-in commands and the page asset
// table. It is built once from constants before the application exists and read-only after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/page_asset_table.h"
#include "lib/permissions.h"
#include "support/result.h"

namespace qz {

// The scheme the page is served from and its origin ("qz://localhost").
inline constexpr std::string_view kPageScheme = "qz";
inline constexpr std::string_view kPageOrigin = "qz://localhost";

// The window entry the shell builds the window "main" from. Sizes are logical pixels.
struct WindowEntry {
  std::string label;
  std::string url;
  std::string title;
  bool create = true;  // Whether the shell creates the window by itself at start.
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool maximized = false;
  bool transparent = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool devtools = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfiguration {
  std::optional<std::string> product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowEntry> windows;
  std::vector<CspDirective> csp;
  bool csp_modification = false;  // Off: no nonces or hashes are inserted.
  bool freeze_prototype = false;
  std::string dev_url;
  std::string page_source_folder;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part).
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct ProductInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A 32 x 32 image as RGBA bytes, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct BuiltinContext {
  AppConfiguration config;
  const PageAssetTable* assets = nullptr;  // Constant data of the program image.
  WindowIcon icon;
  ProductInfo product;
  PermissionList permissions;
};

// Builds the context from constants around `assets`, which must outlive it. Fails only
// when a constant is malformed (a broken build).
Result<BuiltinContext> generated_context(const PageAssetTable& assets);

// The policy as one header value: each directive's name and sources separated by single
// spaces, the directives separated by "; ".
std::string csp_header_value(const AppConfiguration& config);

// The window icon of the application: 32 x 32 RGBA, 4,096 bytes.
WindowIcon default_window_icon();

}  // namespace qz
