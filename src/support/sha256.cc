#include "support/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "support/text.h"

namespace qz {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::finish() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
    return fail("SHA-256 is not available");
  }
  ok_ = false;
  return hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace qz
