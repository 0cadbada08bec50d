// What every command body receives besides its arguments, and the helpers that read
// arguments by key with the shell's error texts.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/state/core_state.h"
#include "app/app_handle.h"
#include "support/json.h"
#include "support/json_record.h"
#include "support/result.h"

namespace qz::commands {

struct CommandContext {
  AppHandle& app;
  core::SharedCoreState& state;
};

// A command's answer: its JSON result, or the error text the call is rejected with.
using CommandAnswer = Result<Json>;

inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";

inline std::string invalid_args_text(std::string_view key, std::string_view command,
                                     std::string_view detail) {
  return fmt::format(fmt::runtime(kInvalidArgs), key, command, detail);
}

// Reads the required argument `key` of `command` as T.
template <typename T>
Result<T> required_arg(const Json& args, std::string_view key, std::string_view command) {
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return fail(
        invalid_args_text(key, command, fmt::format(fmt::runtime(kMissingKey), command, key)));
  }
  auto value = json_record::read<T>(*it);
  if (!value) return fail(invalid_args_text(key, command, value.error()));
  return value;
}

// Reads the optional argument `key`: absent or null gives nothing.
template <typename T>
Result<std::optional<T>> optional_arg(const Json& args, std::string_view key,
                                      std::string_view command) {
  if (!args.is_object()) return std::optional<T>();
  const auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::optional<T>();
  auto value = json_record::read<T>(*it);
  if (!value) return fail(invalid_args_text(key, command, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace qz::commands
