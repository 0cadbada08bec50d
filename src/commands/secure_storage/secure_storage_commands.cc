#include "commands/secure_storage/secure_storage_commands.h"

#include "core/config_crypto/config_crypto.h"
#include "core/desktop/keychain_store.h"
#include "support/text.h"

namespace qz::commands {
namespace {

constexpr std::string_view kArgsKey = "args";

// The page's items share the Keychain service with the configuration encryption, whose key
// the page must neither read, replace nor remove: its account is refused like any other
// invalid key, before the tool runs (the store checks the key's form itself). Keys reach the
// Keychain unchanged (never trimmed; the store refuses white space), and the account is
// compared without regard to ASCII case so that no spelling of it gets through, however the
// Keychain matches account names.
Status check_page_key(std::string_view key) {
  if (ascii_iequals(key, core::kCoreConfigKeyAccount)) {
    return fail(std::string(core::kInvalidSecureStorageKey));
  }
  return {};
}

}  // namespace

Json to_json(const SecureStorageGetResult& result) {
  Json out = Json::object();
  out["value"] = result.value ? Json(*result.value) : Json(nullptr);
  return out;
}

CommandAnswer secure_storage_set(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageSetArgs>(args, kArgsKey, "secure_storage_set");
  if (!record) return fail(record.error());
  if (auto valid = check_page_key(record->key); !valid) return fail(valid.error());
  if (auto written = core::write_secure_storage_value(ctx.app, record->key, record->value);
      !written) {
    return fail(written.error());
  }
  return Json(nullptr);
}

CommandAnswer secure_storage_get(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageGetArgs>(args, kArgsKey, "secure_storage_get");
  if (!record) return fail(record.error());
  if (auto valid = check_page_key(record->key); !valid) return fail(valid.error());
  auto value = core::read_secure_storage_value(ctx.app, record->key);
  if (!value) return fail(value.error());
  return to_json(SecureStorageGetResult{std::move(*value)});
}

CommandAnswer secure_storage_remove(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageGetArgs>(args, kArgsKey, "secure_storage_remove");
  if (!record) return fail(record.error());
  if (auto valid = check_page_key(record->key); !valid) return fail(valid.error());
  if (auto removed = core::remove_secure_storage_value(ctx.app, record->key); !removed) {
    return fail(removed.error());
  }
  return Json(nullptr);
}

}  // namespace qz::commands
