#include "lib/builtin_context.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "lib/app_info.h"

namespace qz {
namespace {

constexpr std::string_view kMainBinaryName = "Kestora";
constexpr std::string_view kMainWindowLabel = "main";
constexpr std::string_view kMainWindowUrl = "index.html";
constexpr std::string_view kDevUrl = "http://localhost:5173";
constexpr std::string_view kPageSourceFolder = "../dist";
constexpr std::string_view kAuthors = "QZ";
constexpr std::string_view kDescription = "QZ VPN 加速器";
constexpr std::string_view kPackageName = "orvane_client_react";

WindowEntry main_window_entry() {
  WindowEntry entry;
  entry.label = std::string(kMainWindowLabel);
  entry.url = std::string(kMainWindowUrl);
  entry.title = std::string(kProductName);
  entry.create = false;  // setup_app creates it.
  entry.width = 1280.0;
  entry.height = 820.0;
  entry.min_width = 1120.0;
  entry.min_height = 720.0;
  entry.devtools = false;
  return entry;
}

std::vector<CspDirective> content_security_policy() {
  const std::string page = fmt::format("{}:", kPageScheme);
  return {
      {"default-src", {"'self'", "asset:", page}},
      {"script-src", {"'self'", "'unsafe-inline'", "https:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "asset:", page, "data:", "blob:", "http:", "https:"}},
      {"font-src", {"'self'", "asset:", page, "data:", "https:"}},
      {"connect-src", {"'self'", "ipc:", "http:", "https:", "ws:", "wss:"}},
      {"frame-src", {"http:", "https:", "blob:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
}

Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0')) {
    return fail(fmt::format("invalid version number {:?}", text));
  }
  return value;
}

}  // namespace

std::string SemanticVersion::to_string() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail(fmt::format("invalid version {:?}", text));
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  return SemanticVersion{*major, *minor, *patch};
}

std::string csp_header_value(const AppConfiguration& config) {
  std::string out;
  for (const CspDirective& directive : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

WindowIcon default_window_icon() {
  // A blue disc with a white ring and a tail: a "Q" on the product's colour.
  WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (r > 15.5) continue;
      const bool ring = r >= 6.0 && r <= 9.5;
      const bool tail = dx > 2.0 && dy > 2.0 && dx < 11.0 && dy < 11.0 && std::abs(dx - dy) < 2.0;
      if (ring || tail) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0x2f;
        p[1] = 0x6b;
        p[2] = 0xff;
      }
      p[3] = r > 14.5 ? 160 : 255;
    }
  }
  return icon;
}

Result<BuiltinContext> generated_context(const PageAssetTable& assets) {
  auto version = parse_semantic_version(kVersion);
  if (!version) return fail("built-in version: " + version.error());

  BuiltinContext context;
  context.config.product_name = std::string(kProductName);
  context.config.main_binary_name = std::string(kMainBinaryName);
  context.config.version = std::string(kVersion);
  context.config.identifier = std::string(kIdentifier);
  context.config.windows.push_back(main_window_entry());
  context.config.csp = content_security_policy();
  context.config.dev_url = std::string(kDevUrl);
  context.config.page_source_folder = std::string(kPageSourceFolder);
  context.assets = &assets;
  context.icon = default_window_icon();
  context.product = ProductInfo{std::string(kProductName), *version, std::string(kAuthors),
                                std::string(kDescription), std::string(kPackageName)};
  context.permissions = resolved_permissions();
  return context;
}

}  // namespace qz
