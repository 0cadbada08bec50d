// Bodies of the commands that belong to the shell itself: the TUN rights pair, the fixed node
// list, external links, the start-at-login pair and the save-file dialog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "core/dto/dto.h"

namespace qz {

// "http", "https", "tg", "alipay", "weixin", "mailto", "tel".
bool is_external_link_scheme(std::string_view scheme);

std::vector<core::CoreNode> fixed_core_nodes();

// Opens `url` with the system's opener. Fails with the shell's texts.
Status open_external_url(std::string_view url);

// The core binary's TUN rights; when the binary cannot be resolved, an unauthorized record
// whose reason is the resolution error (never an error).
commands::CommandAnswer core_tun_permission_status_command(commands::CommandContext& ctx,
                                                           const Json& args);
// The administrator prompt that grants the rights (also the body of
// core_restart_with_tun_authorization, which restarts nothing).
commands::CommandAnswer core_authorize_tun_command(commands::CommandContext& ctx, const Json& args);
commands::CommandAnswer core_nodes_command(commands::CommandContext& ctx, const Json& args);
commands::CommandAnswer open_external_url_command(commands::CommandContext& ctx, const Json& args);
commands::CommandAnswer app_auto_launch_enabled_command(commands::CommandContext& ctx,
                                                        const Json& args);
commands::CommandAnswer app_set_auto_launch_enabled_command(commands::CommandContext& ctx,
                                                            const Json& args);
commands::CommandAnswer app_save_text_file_command(commands::CommandContext& ctx, const Json& args);

struct SaveTextFileArgs {
  std::string default_file_name;
  std::string content;
};

}  // namespace qz

template <>
struct qz::json_record::RecordFields<qz::SaveTextFileArgs> {
  static constexpr std::string_view kName = "SaveTextFileArgs";
  static constexpr auto kFields =
      std::make_tuple(field("defaultFileName", &qz::SaveTextFileArgs::default_file_name),
                      field("content", &qz::SaveTextFileArgs::content));
};
