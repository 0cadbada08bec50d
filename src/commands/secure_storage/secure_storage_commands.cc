#include "commands/secure_storage/secure_storage_commands.h"

#include "core/desktop/keychain_store.h"

namespace qz::commands {
namespace {

constexpr std::string_view kArgsKey = "args";

}  // namespace

Json to_json(const SecureStorageGetResult& result) {
  Json out = Json::object();
  out["value"] = result.value ? Json(*result.value) : Json(nullptr);
  return out;
}

CommandAnswer secure_storage_set(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageSetArgs>(args, kArgsKey, "secure_storage_set");
  if (!record) return fail(record.error());
  if (auto written = core::write_secure_storage_value(ctx.app, record->key, record->value);
      !written) {
    return fail(written.error());
  }
  return Json(nullptr);
}

CommandAnswer secure_storage_get(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageGetArgs>(args, kArgsKey, "secure_storage_get");
  if (!record) return fail(record.error());
  auto value = core::read_secure_storage_value(ctx.app, record->key);
  if (!value) return fail(value.error());
  return to_json(SecureStorageGetResult{std::move(*value)});
}

CommandAnswer secure_storage_remove(CommandContext& ctx, const Json& args) {
  auto record = required_arg<SecureStorageGetArgs>(args, kArgsKey, "secure_storage_remove");
  if (!record) return fail(record.error());
  if (auto removed = core::remove_secure_storage_value(ctx.app, record->key); !removed) {
    return fail(removed.error());
  }
  return Json(nullptr);
}

}  // namespace qz::commands
