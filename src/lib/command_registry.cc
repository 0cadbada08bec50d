// Binds each command name to its body. A command whose body does not exist yet is not bound,
// so the page gets "Command {} not found" for it.
#include "commands/core/core_commands.h"
#include "commands/http/app_http_request.h"
#include "commands/http/line_speed_test.h"
#include "commands/secure_storage/secure_storage_commands.h"
#include "commands/update/download_app_update.h"
#include "lib/dispatcher.h"
#include "lib/shell_commands.h"

namespace qz {

const CommandRegistry& default_registry() {
  static const CommandRegistry* registry = [] {
    auto* r = new CommandRegistry();
    r->add("core_status", commands::core_status);
    r->add("core_tun_permission_status", core_tun_permission_status_command);
    r->add("core_authorize_tun", core_authorize_tun_command);
    r->add("core_restart_with_tun_authorization", core_authorize_tun_command);
    r->add("core_select_node", commands::core_select_node);
    r->add("core_nodes", core_nodes_command);
    r->add("secure_storage_set", commands::secure_storage_set);
    r->add("secure_storage_get", commands::secure_storage_get);
    r->add("secure_storage_remove", commands::secure_storage_remove);
    r->add("download_app_update", commands::download_app_update);
    r->add("open_external_url", open_external_url_command);
    r->add("app_auto_launch_enabled", app_auto_launch_enabled_command);
    r->add("app_set_auto_launch_enabled", app_set_auto_launch_enabled_command);
    r->add("app_save_text_file", app_save_text_file_command);
    r->add("app_http_request", commands::app_http_request);
    r->add("app_speed_test_download", commands::app_speed_test_download);
    r->add("app_speed_test_upload", commands::app_speed_test_upload);
    return r;
  }();
  return *registry;
}

}  // namespace qz
