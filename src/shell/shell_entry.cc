// The desktop shell module's entry point, called by the start-up once this launch is the
// application's only instance.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "lib/startup.h"
#include "shell/shell_app.h"
#include "support/log.h"

namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib";
constexpr std::string_view kBuildFailed = "启动应用失败";
constexpr std::string_view kNoDisplay = "cannot open the display";

}  // namespace

extern "C" __attribute__((visibility("default"))) int qz_shell_main(qz::ShellLaunch* launch,
                                                                    bool* restart) {
  if (!gtk_init_check(&launch->argc(), &launch->argv())) {
    std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailed).c_str(),
                 std::string(kNoDisplay).c_str());
    return 1;
  }
  auto app = std::make_unique<qz::shell::ShellApp>(launch->context());
  qz::shell::ShellApp* raw = app.get();
  launch->set_second_instance_handler(
      [raw] { raw->run_on_main([raw] { raw->show_main_window(); }); });
  if (auto setup = app->setup_app(); !setup) {
    qz::log::error(kLogTarget, setup.error());
    std::fprintf(stderr, "%s\n", setup.error().c_str());
    launch->set_second_instance_handler(nullptr);
    return 1;
  }
  const int code = app->run_loop();
  *restart = app->restart_requested();
  // Later launches find no window to show once the loop has ended.
  launch->set_second_instance_handler(nullptr);
  return code;
}
