#include "lib/page_assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "support/text.h"
#include "support/url.h"

namespace qz {
namespace {

constexpr std::string_view kIndexKey = "index.html";
constexpr std::string_view kAssetNotFound = "asset not found: {}";

std::optional<std::string> decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 65536> buffer;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

std::optional<std::string_view> sniff_image(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(b, "BM"sv) && b.size() >= 14) return "image/bmp";
  if (starts_with_bytes(b, "II*\x00"sv) || starts_with_bytes(b, "MM\x00*"sv)) return "image/tiff";
  if (b.size() >= 12 && b.substr(4, 8) == "ftypavif"sv) return "image/avif";
  return std::nullopt;
}

// An HTML document begins, after white space, with one of the usual opening tags (compared
// without regard to case) followed by a space or ">", or with a comment.
bool sniff_html(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() &&
         (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) {
    ++i;
  }
  const std::string_view rest = b.substr(i);
  if (starts_with_bytes(rest, "<!--")) return true;
  static constexpr std::array<std::string_view, 16> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P"};
  for (std::string_view tag : kTags) {
    if (rest.size() <= tag.size()) continue;
    if (!ascii_iequals(rest.substr(0, tag.size()), tag)) continue;
    const char next = rest[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

std::string_view content_type_by_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<FoundPageAsset> find_page_asset(const PageAssetTable& table, std::string_view path) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) {
    decoded = std::string(kIndexKey);
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  const std::array<std::string, 4> keys = {"/" + decoded, "/" + decoded + ".html",
                                           "/" + decoded + "/index.html",
                                           "/" + std::string(kIndexKey)};
  for (const std::string& key : keys) {
    const PageAsset* entry = table.find(key);
    if (entry == nullptr) continue;
    auto bytes = decompress(entry->brotli);
    if (!bytes) continue;
    return FoundPageAsset{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string page_content_type(std::string_view path, std::string_view bytes) {
  if (!ends_with(ascii_lower(path), ".svg")) {
    if (auto image = sniff_image(bytes)) return std::string(*image);
    if (sniff_html(bytes)) return "text/html";
  }
  return std::string(content_type_by_extension(path));
}

namespace {

// True for the types the web view shows as a document of their own, which can run script:
// HTML, and SVG opened by itself.
bool is_page_document_type(std::string_view content_type) {
  return content_type == "text/html" || content_type == "image/svg+xml";
}

}  // namespace

Result<PageResponse> serve_page_request(const BuiltinContext& context, std::string_view url) {
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  if (url.substr(0, kPageOrigin.size()) == kPageOrigin) {
    const std::string_view rest = url.substr(kPageOrigin.size());
    // "qz://localhostx/..." is another origin, not a path below ours.
    if (rest.empty() || rest.front() == '/') path = rest;
  }

  auto found = find_page_asset(*context.assets, path);
  if (!found) return fail(fmt::format(fmt::runtime(kAssetNotFound), path));

  // The type and the policy follow from one decision, made on the asset that answers and
  // never on how the request spelled its path: "/assets/j/api%2ejs" is the script "api.js"
  // and is served as a script. Whatever is served as a document carries the policy.
  const std::string type = page_content_type(found->key, found->bytes);
  PageResponse response;
  if (is_page_document_type(type)) {
    if (type == "text/html") found->bytes = utf8_lossy(found->bytes);
    response.headers.emplace_back("Content-Security-Policy", csp_header_value(context.config));
  }
  response.headers.emplace_back("Content-Type", type);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  response.body = std::move(found->bytes);
  return response;
}

}  // namespace qz
