#include "core/config_crypto/config_crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/config/runtime_config.h"
#include "core/config/yaml_text.h"
#include "core/desktop/keychain_store.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/text.h"

namespace qz::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReadFailed = "读取核心配置失败：{}";
constexpr std::string_view kTooLarge = "核心配置过大：超过{} MiB，已拒绝读取";
// A sealed file holds two hex digits per byte of its text, behind the magic and the nonce.
constexpr std::size_t kMaxStoredFileBytes = 2 * (config::kMaxDocumentBytes + 16) + 64;
constexpr std::string_view kNotText = "核心配置不是有效文本：{}";
constexpr std::string_view kBadFormat = "加密核心配置格式无效";
constexpr std::string_view kBadNonce = "核心配置 nonce 无效：{}";
constexpr std::string_view kBadSealed = "核心配置密文无效：{}";
constexpr std::string_view kKeyReadFailed = "读取核心配置密钥失败：{}";
constexpr std::string_view kBadKey = "核心配置密钥无效：{}";
constexpr std::string_view kBadKeyLength = "核心配置密钥长度无效";
constexpr std::string_view kDecryptInitFailed = "初始化核心配置解密失败";
constexpr std::string_view kBadNonceLength = "核心配置 nonce 长度无效";
constexpr std::string_view kOpenFailed = "核心配置解密校验失败，可能密钥缺失或文件已损坏";
constexpr std::string_view kPlaintextNotText = "解密核心配置失败：{}";
constexpr std::string_view kRandomFailed = "系统随机数生成失败：{}";
constexpr std::string_view kKeyWriteFailed = "写入核心配置密钥失败：{}";
constexpr std::string_view kRestrictFailed = "收紧核心配置文件权限失败：{}";
constexpr std::string_view kEncryptInitFailed = "初始化核心配置加密失败";
constexpr std::string_view kSealFailed = "加密核心配置失败";
constexpr std::string_view kWriteFailed = "写入加密核心配置失败：{}";
constexpr std::string_view kKeychainFallback = "写入系统安全存储失败，回退本地核心配置密钥：{}";
constexpr std::string_view kRandomDevice = "/dev/urandom";
constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::string_view kNotUtf8Stream = "stream did not contain valid UTF-8";
constexpr std::size_t kTagBytes = 16;

std::atomic<int (*)(const char*, const char*)> rename_function{&std::rename};

std::string format1(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

// A byte as the hex decoder names it: a quoted character with the usual escapes.
std::string quoted_char(unsigned char b) {
  switch (b) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (b < 0x20 || (b >= 0x7F && b < 0xA0)) return fmt::format("'\\u{{{:x}}}'", b);
  return "'" + utf8_encode(std::u32string(1, static_cast<char32_t>(b))) + "'";
}

// The whole file; nothing more than `limit` bytes is read (`*too_large` tells that the file
// holds more).
Result<std::string> read_whole_file(const fs::path& path, std::size_t limit = SIZE_MAX,
                                    bool* too_large = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    if (data.size() > limit) {
      if (too_large != nullptr) *too_large = true;
      break;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `bytes` to a new owner-only file beside `path` (mode 0600 from its creation) and
// renames it over `path`, so readers see either the earlier file or the whole new one. The
// error is the system's text; the temporary file never outlives a failure.
Status write_private_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // Mode 0600.
  if (fd < 0) return fail(os_error_text(errno));
  Status written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && rename_function.load()(temp.c_str(), path.c_str()) != 0) {
    written = fail(os_error_text(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A context keyed for AES-256-GCM with a 12-byte nonce, or nullptr.
CipherContext make_gcm_context(bool encrypt, const CoreConfigKey& key) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok =
      encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
              : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) return nullptr;
  return ctx;
}

// Ciphertext followed by the tag, or nothing.
std::optional<std::string> seal(EVP_CIPHER_CTX* ctx, const CoreConfigNonce& nonce,
                                std::string_view plain) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return std::nullopt;
  std::string out(plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return std::nullopt;
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx, dst + total, &len) != 1) return std::nullopt;
  total += len;
  if (static_cast<std::size_t>(total) != plain.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), dst + total) !=
      1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext when the tag checks out, or nothing.
std::optional<std::string> open_sealed(EVP_CIPHER_CTX* ctx, const CoreConfigNonce& nonce,
                                       std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t body = sealed.size() - kTagBytes;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return std::nullopt;
  std::string out(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx, dst, &len, sealed.data(), static_cast<int>(body)) != 1) {
      return std::nullopt;
    }
    total = len;
  }
  std::array<std::uint8_t, kTagBytes> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) !=
      1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx, dst + total, &len) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

std::string key_text(const CoreConfigKey& key) {
  return std::string(kCoreConfigKeyPrefix) + hex_encode(std::span<const std::uint8_t>(key));
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex_text(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (!hex_digit_value(text[j])) {
        return fail(fmt::format("Invalid character {} at position {}",
                                quoted_char(static_cast<unsigned char>(text[j])), j));
      }
    }
    out.push_back(*decode_hex_pair(text[i], text[i + 1]));
  }
  return out;
}

fs::path core_config_key_path(const fs::path& core_dir) {
  return core_dir / kCoreConfigKeyFileName;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  const int fd = ::open(std::string(kRandomDevice).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format1(kRandomFailed, os_error_text(errno)));
  std::vector<std::uint8_t> out(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, out.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? std::string(kShortRead) : os_error_text(errno);
      ::close(fd);
      return fail(format1(kRandomFailed, why));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

Result<CoreConfigNonce> nonce_from_bytes(std::span<const std::uint8_t> bytes) {
  CoreConfigNonce nonce;
  if (bytes.size() != nonce.size()) return fail(std::string(kBadNonceLength));
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

Status restrict_file_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(format1(kRestrictFailed, os_error_text(errno)));
  return {};
}

Result<CoreConfigKey> parse_core_config_key(std::string_view text) {
  std::string_view digits = trim(text);
  if (digits.starts_with(kCoreConfigKeyPrefix)) digits.remove_prefix(kCoreConfigKeyPrefix.size());
  auto bytes = decode_hex_text(digits);
  if (!bytes) return fail(format1(kBadKey, bytes.error()));
  CoreConfigKey key;
  if (bytes->size() != key.size()) return fail(std::string(kBadKeyLength));
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::optional<CoreConfigKey>> keychain_core_config_key(const AppHandle& app) {
  auto stored = read_secure_storage_value(app, kCoreConfigKeyAccount);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<CoreConfigKey>();
  auto key = parse_core_config_key(**stored);
  if (!key) return fail(key.error());
  return std::optional<CoreConfigKey>(*key);
}

namespace {

// The Keychain's key, or nothing: a read error and an unusable stored text count as no item.
std::optional<CoreConfigKey> keychain_key_or_none(const AppHandle& app) {
  auto from_keychain = keychain_core_config_key(app);
  if (!from_keychain) return std::nullopt;
  return *from_keychain;
}

// The key of the key file, with the errors "读取核心配置密钥失败：{}" (also for a missing
// file) and those of parse_core_config_key.
Result<CoreConfigKey> key_file_key(const fs::path& core_dir) {
  auto text = read_whole_file(core_config_key_path(core_dir));
  if (!text) return fail(format1(kKeyReadFailed, text.error()));
  if (!is_valid_utf8(*text)) return fail(format1(kKeyReadFailed, kNotUtf8Stream));
  return parse_core_config_key(trim(*text));
}

// The key file's key, or nothing when there is no key file or it holds no usable key.
std::optional<CoreConfigKey> key_file_key_if_present(const fs::path& core_dir) {
  auto key = key_file_key(core_dir);
  if (!key) return std::nullopt;
  return *key;
}

// An encrypted stored file after its magic: the decoded nonce and sealed data.
struct SealedConfig {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> sealed;
};

Result<SealedConfig> parse_sealed_config(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return fail(std::string(kBadFormat));
  }
  auto nonce = decode_hex_text(text.substr(0, colon));
  if (!nonce) return fail(format1(kBadNonce, nonce.error()));
  auto sealed = decode_hex_text(text.substr(colon + 1));
  if (!sealed) return fail(format1(kBadSealed, sealed.error()));
  return SealedConfig{std::move(*nonce), std::move(*sealed)};
}

// The plaintext bytes of `stored` under `key`, or nothing when the tag does not check out
// (another key, or a damaged file). Errors: "初始化核心配置解密失败", "核心配置 nonce 长度无效".
Result<std::optional<std::string>> open_stored_config(const CoreConfigKey& key,
                                                      const SealedConfig& stored) {
  CipherContext ctx = make_gcm_context(/*encrypt=*/false, key);
  if (!ctx) return fail(std::string(kDecryptInitFailed));
  auto nonce = nonce_from_bytes(stored.nonce);
  if (!nonce) return fail(nonce.error());
  return open_sealed(ctx.get(), *nonce, stored.sealed);
}

// The one of the Keychain's key and the key file's key that opens the encrypted file at
// `path`; nothing when there is no such file or neither key opens it.
std::optional<CoreConfigKey> key_sealing_stored_config(
    const fs::path& path, const std::optional<CoreConfigKey>& keychain_key,
    const fs::path& core_dir) {
  auto data = read_whole_file(path);
  if (!data) return std::nullopt;
  std::string_view text = *data;
  if (!text.starts_with(kCoreConfigMagic)) return std::nullopt;
  auto stored = parse_sealed_config(text.substr(kCoreConfigMagic.size()));
  if (!stored) return std::nullopt;
  const auto opens = [&](const CoreConfigKey& key) {
    auto plain = open_stored_config(key, *stored);
    return plain && plain->has_value();
  };
  if (keychain_key && opens(*keychain_key)) return keychain_key;
  if (auto file_key = key_file_key_if_present(core_dir);
      file_key && file_key != keychain_key && opens(*file_key)) {
    return file_key;
  }
  return std::nullopt;
}

}  // namespace

Result<CoreConfigKey> load_core_config_key(const AppHandle& app, const fs::path& core_dir) {
  // A Keychain that cannot be read is treated like one without the item.
  if (auto from_keychain = keychain_core_config_key(app); from_keychain && *from_keychain) {
    return **from_keychain;
  }
  return key_file_key(core_dir);
}

ConfigKeys config_keys_for_reading(const AppHandle& app) {
  return ConfigKeys{keychain_key_or_none(app), std::nullopt};
}

ConfigKeys config_keys_for_writing(const AppHandle& app, const fs::path& core_dir) {
  // Two first writes at once would otherwise each make a key, and the Keychain would keep
  // only the last while a file is sealed with the first.
  static std::mutex making;
  std::lock_guard lock(making);
  ConfigKeys keys = config_keys_for_reading(app);
  std::error_code ec;
  if (keys.keychain || fs::exists(core_config_key_path(core_dir), ec)) return keys;
  // A failure here leaves the key to the write, which keeps one in the key file.
  auto fresh = random_bytes(CoreConfigKey{}.size());
  if (!fresh) return keys;
  CoreConfigKey made;
  std::copy(fresh->begin(), fresh->end(), made.begin());
  if (auto stored = write_secure_storage_value(app, kCoreConfigKeyAccount, key_text(made));
      !stored) {
    log::warn(kConfigCryptoLogTarget, format1(kKeychainFallback, stored.error()));
    keys.unstored = made;
  } else {
    keys.keychain = made;
  }
  return keys;
}

Result<std::string> read_core_config(const AppHandle& app, const fs::path& core_dir,
                                     const fs::path& path) {
  return read_core_config(config_keys_for_reading(app), core_dir, path);
}

Result<std::string> read_core_config(const ConfigKeys& keys, const fs::path& core_dir,
                                     const fs::path& path) {
  return read_core_config(keys, core_dir, path, nullptr);
}

Result<std::string> read_core_config_to_run(const ConfigKeys& keys, const fs::path& core_dir,
                                            const fs::path& path) {
  bool sealed = false;
  Result<std::string> text = read_core_config(keys, core_dir, path, &sealed);
  if (!text || sealed) return text;
  return config::secure_stored_config(*text, core_dir);
}

Result<std::string> read_core_config(const ConfigKeys& keys, const fs::path& core_dir,
                                     const fs::path& path, bool* sealed) {
  const std::string too_large = fmt::format(kTooLarge, config::kMaxDocumentBytes >> 20);
  bool over = false;
  auto data = read_whole_file(path, kMaxStoredFileBytes, &over);
  if (!data) return fail(format1(kReadFailed, data.error()));
  if (over) return fail(too_large);
  if (auto bad = utf8_error_text(*data)) return fail(format1(kNotText, *bad));
  std::string_view text = *data;
  if (!text.starts_with(kCoreConfigMagic)) {
    if (data->size() > config::kMaxDocumentBytes) return fail(too_large);
    return std::move(*data);
  }
  if (sealed != nullptr) *sealed = true;
  auto stored = parse_sealed_config(text.substr(kCoreConfigMagic.size()));
  if (!stored) return fail(stored.error());

  // The Keychain's key first; the key file's when the Keychain has none (or cannot be read).
  const std::optional<CoreConfigKey>& keychain_key = keys.keychain;
  const bool keychain_first = keychain_key.has_value();
  Result<CoreConfigKey> key =
      keychain_first ? Result<CoreConfigKey>(*keychain_key) : key_file_key(core_dir);
  if (!key) return fail(key.error());
  auto plain = open_stored_config(*key, *stored);
  if (!plain) return fail(plain.error());
  // A write made while the Keychain refused sealed the file with a key kept in the key file,
  // and the Keychain, answering again, still holds its earlier key: that file opens with the
  // key file's key.
  if (!*plain && keychain_first) {
    if (auto file_key = key_file_key_if_present(core_dir); file_key && *file_key != *key) {
      plain = open_stored_config(*file_key, *stored);
      if (!plain) return fail(plain.error());
    }
  }
  if (!*plain) return fail(std::string(kOpenFailed));
  if (auto bad = utf8_error_text(**plain)) return fail(format1(kPlaintextNotText, *bad));
  if ((*plain)->size() > config::kMaxDocumentBytes) return fail(too_large);
  return std::move(**plain);
}

Status write_core_config(const AppHandle& app, const fs::path& core_dir, const fs::path& path,
                         std::string_view text) {
  return write_core_config(config_keys_for_writing(app, core_dir), core_dir, path, text);
}

Status write_core_config(const ConfigKeys& keys, const fs::path& core_dir, const fs::path& path,
                         std::string_view text) {
  // The key the stored file was sealed with, when one of the keys at hand opens it: the new
  // file is sealed with the same key, so a configuration and the key that opens it never part
  // (the Keychain's key and the key file's may differ after the Keychain refused for a while).
  const std::optional<CoreConfigKey>& keychain_key = keys.keychain;
  std::optional<CoreConfigKey> key = key_sealing_stored_config(path, keychain_key, core_dir);
  if (!key) key = keychain_key;
  const fs::path key_path = core_config_key_path(core_dir);
  std::error_code ec;
  if (!key && fs::exists(key_path, ec)) {
    auto loaded = key_file_key(core_dir);  // The Keychain has none: asked before.
    if (!loaded) return fail(loaded.error());
    key = *loaded;
  }
  if (!key) {
    // The Keychain refused the key made for this write (or none could be made then): the key
    // file keeps it. No Keychain call here, since the caller may hold the core-state lock.
    CoreConfigKey made;
    if (keys.unstored) {
      made = *keys.unstored;
    } else {
      auto fresh = random_bytes(CoreConfigKey{}.size());
      if (!fresh) return fail(fresh.error());
      std::copy(fresh->begin(), fresh->end(), made.begin());
    }
    if (auto written = write_private_file_atomically(key_path, key_text(made)); !written) {
      return fail(format1(kKeyWriteFailed, written.error()));
    }
    if (auto restricted = restrict_file_permissions(key_path); !restricted) return restricted;
    key = made;
  }
  auto nonce_bytes = random_bytes(CoreConfigNonce{}.size());
  if (!nonce_bytes) return fail(nonce_bytes.error());
  CipherContext ctx = make_gcm_context(/*encrypt=*/true, *key);
  if (!ctx) return fail(std::string(kEncryptInitFailed));
  auto nonce = nonce_from_bytes(*nonce_bytes);
  if (!nonce) return fail(nonce.error());
  auto sealed = seal(ctx.get(), *nonce, text);
  if (!sealed) return fail(std::string(kSealFailed));

  std::string file;
  file.reserve(kCoreConfigMagic.size() + 25 + sealed->size() * 2);
  file += kCoreConfigMagic;
  file += hex_encode(std::span<const std::uint8_t>(*nonce));
  file += ':';
  file += hex_encode(std::string_view(*sealed));
  if (auto written = write_private_file_atomically(path, file); !written) {
    return fail(format1(kWriteFailed, written.error()));
  }
  return restrict_file_permissions(path);
}

#ifdef QZ_TEST_HOOKS
void set_core_config_rename_for_test(RenameFunction rename) {
  rename_function.store(rename != nullptr ? rename : &std::rename);
}
#endif

}  // namespace qz::core
