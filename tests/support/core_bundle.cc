#include "support/core_bundle.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

// Hashed here with OpenSSL directly rather than with the module under test, so a wrong digest
// in the module cannot make its own manifest agree with it.
Result<std::string> sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

fs::path testcore_path() { return QZ_TESTCORE_PATH; }

Result<fs::path> write_core_bundle(const fs::path& resource_dir, const fs::path& core_executable,
                                   std::string_view name) {
  const fs::path dir = resource_dir / "core";
  const fs::path target = dir / (name.empty() ? core_executable.filename() : fs::path(name));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  fs::copy_file(core_executable, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy " + core_executable.string() + ": " + ec.message());
  fs::permissions(target, fs::perms(0755), ec);
  if (ec) return fail("chmod " + target.string() + ": " + ec.message());
  const auto digest = sha256_hex(target);
  if (!digest) return fail(digest.error());
  const nlohmann::json manifest = {{"binary",
                                    {{"name", target.filename().string()},
                                     {"size", fs::file_size(target)},
                                     {"sha256", *digest}}}};
  std::ofstream(dir / "core-manifest.json", std::ios::trunc) << manifest.dump(2) << "\n";
  return target;
}

}  // namespace qz::testing
