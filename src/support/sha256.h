// Incremental SHA-256 (OpenSSL EVP), for digests of data that arrives in pieces: a file read
// chunk by chunk, a download hashed as it is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

struct evp_md_ctx_st;

namespace qz {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given to update(), as 64 lower-case hexadecimal digits; error
  // "SHA-256 is not available" when OpenSSL failed at any step. Call once.
  Result<std::string> finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
  bool ok_ = false;
};

}  // namespace qz
