// The page scheme's request handling: finding a page asset by request path with the page's
// fallbacks, and building the response (body, content type, policy and origin headers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/builtin_context.h"
#include "lib/page_asset_table.h"
#include "support/result.h"

namespace qz {

// The page packed into the program (generated at build time).
const PageAssetTable& embedded_page_assets();

struct FoundPageAsset {
  std::string key;    // The key that matched, e.g. "/index.html".
  std::string bytes;  // A fresh decompressed copy.
};

// Looks `path` up: drops one trailing "/", percent-decodes, maps the empty path to
// "index.html", drops one leading "/", then tries the path, the path + ".html", the path +
// "/index.html" and finally "index.html". An entry whose data does not decompress counts as
// missing. Nothing is cached.
std::optional<FoundPageAsset> find_page_asset(const PageAssetTable& table, std::string_view path);

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // In the order they were set.
  std::string body;

  // The value of header `name` (exact case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Answers one request of the page scheme for `url` from the context's asset table: the
// content type is that of the asset found (page_content_type of its key and bytes), and an
// answer whose type is a document of its own (HTML, SVG) carries the policy header. Fails
// when no asset (not even "index.html") is found.
Result<PageResponse> serve_page_request(const BuiltinContext& context, std::string_view url);

// The content type for `bytes` requested under `path`: recognised from the content for
// images and HTML (never for a ".svg" path), otherwise by the path's extension
// ("text/html" when it has no known extension).
std::string page_content_type(std::string_view path, std::string_view bytes);

}  // namespace qz
