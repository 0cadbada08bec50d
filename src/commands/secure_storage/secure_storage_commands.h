// The page's Keychain commands: secure_storage_set, secure_storage_get and
// secure_storage_remove, answered at once on the main thread through the Keychain store.
#pragma once

#include <optional>
#include <string>

#include "commands/command_context.h"

namespace qz::commands {

struct SecureStorageSetArgs {
  std::string key;
  std::string value;
};

struct SecureStorageGetArgs {
  std::string key;  // Read by secure_storage_get and secure_storage_remove.
};

struct SecureStorageGetResult {
  std::optional<std::string> value;  // Null when no item exists.
};

Json to_json(const SecureStorageGetResult& result);

// `args`: SecureStorageSetArgs; answers null after the write.
CommandAnswer secure_storage_set(CommandContext& ctx, const Json& args);
// `args`: SecureStorageGetArgs; answers {"value": text or null}.
CommandAnswer secure_storage_get(CommandContext& ctx, const Json& args);
// `args`: SecureStorageGetArgs; answers null after the removal.
CommandAnswer secure_storage_remove(CommandContext& ctx, const Json& args);

}  // namespace qz::commands

template <>
struct qz::json_record::RecordFields<qz::commands::SecureStorageSetArgs> {
  static constexpr std::string_view kName = "SecureStorageSetArgs";
  static constexpr auto kFields =
      std::make_tuple(field("key", &qz::commands::SecureStorageSetArgs::key),
                      field("value", &qz::commands::SecureStorageSetArgs::value));
};

template <>
struct qz::json_record::RecordFields<qz::commands::SecureStorageGetArgs> {
  static constexpr std::string_view kName = "SecureStorageGetArgs";
  static constexpr auto kFields =
      std::make_tuple(field("key", &qz::commands::SecureStorageGetArgs::key));
};
