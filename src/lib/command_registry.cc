// Binds each command name to its body. A command whose body does not exist yet is not bound,
// so the page gets "Command {} not found" for it.
#include "commands/core/core_commands.h"
#include "commands/core/runtime_commands.h"
#include "commands/http/app_http_request.h"
#include "commands/proxy/proxy_commands.h"
#include "commands/secure_storage/secure_storage_commands.h"
#include "lib/dispatcher.h"
#include "lib/shell_commands.h"

namespace qz {

const CommandRegistry& default_registry() {
  static const CommandRegistry* registry = [] {
    auto* r = new CommandRegistry();
    r->add("core_setup", commands::core_setup);
    r->add("core_status", commands::core_status);
    r->add("core_tun_permission_status", core_tun_permission_status_command);
    r->add("core_authorize_tun", core_authorize_tun_command);
    r->add("core_restart_with_tun_authorization", core_authorize_tun_command);
    r->add("core_start", commands::core_start);
    r->add("core_stop", commands::core_stop);
    r->add("core_select_node", commands::core_select_node);
    r->add("core_runtime", commands::core_runtime);
    r->add("core_update_config", commands::core_update_config);
    r->add("core_nodes", core_nodes_command);
    r->add("core_current_config", commands::core_current_config);
    r->add("core_replace_config", commands::core_replace_config);
    r->add("core_clear_config", commands::core_clear_config);
    r->add("core_change_proxy", commands::core_change_proxy);
    r->add("core_close_connections", commands::core_close_connections);
    r->add("core_cache_proxy_selection", commands::core_cache_proxy_selection);
    r->add("core_get_proxy_groups", commands::core_get_proxy_groups);
    r->add("core_test_delay", commands::core_test_delay);
    r->add("core_get_external_providers", commands::core_get_external_providers);
    r->add("core_update_external_provider", commands::core_update_external_provider);
    r->add("core_update_geo_data", commands::core_update_geo_data);
    r->add("secure_storage_set", commands::secure_storage_set);
    r->add("secure_storage_get", commands::secure_storage_get);
    r->add("secure_storage_remove", commands::secure_storage_remove);
    r->add("open_external_url", open_external_url_command);
    r->add("app_auto_launch_enabled", app_auto_launch_enabled_command);
    r->add("app_set_auto_launch_enabled", app_set_auto_launch_enabled_command);
    r->add("app_save_text_file", app_save_text_file_command);
    r->add("app_http_request", commands::app_http_request);
    return r;
  }();
  return *registry;
}

}  // namespace qz
