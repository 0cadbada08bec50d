// Feeds arbitrary JSON text to the record reader with the setup arguments (nested records,
// optional members, lists and maps), the Keychain command records and the core manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/secure_storage/secure_storage_commands.h"
#include "core/desktop/core_binary.h"
#include "core/dto/dto.h"
#include "support/json.h"
#include "support/json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = qz::parse_json(text);
  if (!json) return 0;
  (void)qz::json_record::read<qz::core::DesktopSetupArgs>(*json);
  (void)qz::json_record::read<qz::commands::SecureStorageSetArgs>(*json);
  (void)qz::json_record::read<qz::core::CoreManifest>(*json);
  (void)qz::json_record::read<qz::core::DesktopDelayArgs>(*json);
  return 0;
}
