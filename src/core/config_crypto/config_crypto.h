// Configuration encryption at rest. The stored core configuration is one line of ASCII:
//
//   ORVANE_CORE_CONFIG_V1:<nonce, 24 hex digits>:<ciphertext and 16-byte tag, hex digits>
//
// sealed with AES-256-GCM (empty associated data, a fresh 12-byte nonce per write) under a
// 32-byte key kept in the Keychain item "core.config.encryption-key" or, when the Keychain
// refuses it, in the owner-only key file ".core-config.key" of the core directory. Key text:
// "ORVANE_CORE_KEY_V1:" and 64 lower-case hex digits. A file without the magic is plaintext
// and is read back unchanged. Nothing is cached; every call fetches the key again.
//
// Every function blocks (files, the Keychain tool) and returns the system's own error text.
// Callers serialise access to the stored file (they hold the core-state lock); the Keychain
// is asked before that lock is taken (ConfigKeys), never under it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kCoreConfigMagic = "ORVANE_CORE_CONFIG_V1:";
inline constexpr std::string_view kCoreConfigKeyPrefix = "ORVANE_CORE_KEY_V1:";
inline constexpr std::string_view kCoreConfigKeyAccount = "core.config.encryption-key";
inline constexpr std::string_view kCoreConfigKeyFileName = ".core-config.key";
inline constexpr std::string_view kConfigCryptoLogTarget =
    "orvane_client_react_lib::core::config_crypto";

using CoreConfigKey = std::array<std::uint8_t, 32>;
using CoreConfigNonce = std::array<std::uint8_t, 12>;

// The keys a read or a write of the stored configuration may use, gathered from the Keychain
// before the core-state lock is taken: the Keychain tool can wait on the user (a prompt left
// open, a locked Keychain) for minutes, and status, stop and quit must not wait behind it.
struct ConfigKeys {
  // The Keychain's key; nothing when it has none or cannot be read.
  std::optional<CoreConfigKey> keychain;
  // A key made for a first write that the Keychain refused to store: the write keeps it in
  // the key file.
  std::optional<CoreConfigKey> unstored;
};

// For a read: the Keychain's key (one run of the Keychain tool). Blocks.
ConfigKeys config_keys_for_reading(const AppHandle& app);
// For a write into `core_dir`: the Keychain's key; when neither the Keychain nor the key file
// of `core_dir` holds one, a fresh key, stored in the Keychain or, refused there, handed on
// as `unstored`. Serialised with itself, so two first writes never make two keys. Blocks.
ConfigKeys config_keys_for_writing(const AppHandle& app, const std::filesystem::path& core_dir);

// The plaintext of the stored file at `path`: decrypted, or unchanged when it has no magic.
// The Keychain's key is tried first; when it does not open the file, the key file's key is
// tried as well (a write while the Keychain refused seals with a key kept in the key file).
Result<std::string> read_core_config(const AppHandle& app, const std::filesystem::path& core_dir,
                                     const std::filesystem::path& path);
// The same with keys gathered beforehand: runs no Keychain tool. A stored text longer than
// config::kMaxDocumentBytes (the most the writer ever stores) fails with "核心配置过大：超过{}
// MiB，已拒绝读取" before it is decrypted or read on. `sealed`, when given, tells whether the
// file was in the sealed form.
Result<std::string> read_core_config(const ConfigKeys& keys, const std::filesystem::path& core_dir,
                                     const std::filesystem::path& path);
Result<std::string> read_core_config(const ConfigKeys& keys, const std::filesystem::path& core_dir,
                                     const std::filesystem::path& path, bool* sealed);
// The text a core may be started with: a sealed file's plaintext (written by this program);
// a file that is not sealed (a plaintext configuration, from an older version or written over
// by anything else) only as config::secure_stored_config makes it, with its errors.
Result<std::string> read_core_config_to_run(const ConfigKeys& keys,
                                            const std::filesystem::path& core_dir,
                                            const std::filesystem::path& path);

// Encrypts `text` and stores it at `path` (mode 0600 from its creation), making the key on the
// first write that finds none. The key is the one that opens the file now at `path` when the
// Keychain's or the key file's does, else the Keychain's, else the key file's. The file is
// written beside `path` and renamed into place, so a failed or interrupted write leaves the
// earlier file whole.
Status write_core_config(const AppHandle& app, const std::filesystem::path& core_dir,
                         const std::filesystem::path& path, std::string_view text);
// The same with keys gathered beforehand (config_keys_for_writing): runs no Keychain tool.
Status write_core_config(const ConfigKeys& keys, const std::filesystem::path& core_dir,
                         const std::filesystem::path& path, std::string_view text);

// The key: from the Keychain (its errors are passed over), else from the key file.
Result<CoreConfigKey> load_core_config_key(const AppHandle& app,
                                           const std::filesystem::path& core_dir);
// The key kept in the Keychain, nothing when there is no item, or an error (a read error or
// a stored text that does not parse).
Result<std::optional<CoreConfigKey>> keychain_core_config_key(const AppHandle& app);
// A key text: white space trimmed, the prefix optional, hex digits of either case, 32 bytes.
Result<CoreConfigKey> parse_core_config_key(std::string_view text);
// "<core_dir>/.core-config.key".
std::filesystem::path core_config_key_path(const std::filesystem::path& core_dir);

// `count` bytes from "/dev/urandom"; error "系统随机数生成失败：{}".
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
// Exactly 12 bytes, else "核心配置 nonce 长度无效".
Result<CoreConfigNonce> nonce_from_bytes(std::span<const std::uint8_t> bytes);
// Sets mode 0600; error "收紧核心配置文件权限失败：{}".
Status restrict_file_permissions(const std::filesystem::path& path);

// Hex digits of either case to bytes, with the decoder's messages: "Odd number of digits",
// "Invalid character 'g' at position 3".
Result<std::vector<std::uint8_t>> decode_hex_text(std::string_view text);

#ifdef QZ_TEST_HOOKS
// Replaces rename(2) for the step that moves a written file into place (nullptr restores it),
// so a test can interrupt a write between the temporary file and the rename.
using RenameFunction = int (*)(const char* from, const char* to);
void set_core_config_rename_for_test(RenameFunction rename);
#endif

}  // namespace qz::core
