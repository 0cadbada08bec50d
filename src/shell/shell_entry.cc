// The desktop shell module's entry point, called by the start-up once this launch is the
// application's only instance.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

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
  // As the exit begins: later launches find no window to show, and a launch from then on
  // starts an instance of its own instead of handing over to one that is going.
  app->set_quit_hook([launch] {
    launch->set_second_instance_handler(nullptr);
    launch->release_single_instance();
  });
  app->set_end_process([launch](int code, bool restart) { launch->end_process(code, restart); });
  if (const auto& problem = launch->startup_problem()) app->show_startup_problem(*problem);
  const int code = app->run_loop();
  *restart = app->restart_requested();
  // Tasks left running still use the application; the process ends (or is replaced) right
  // after this, so it is left to them rather than destroyed under them.
  if (app->tasks_abandoned()) static_cast<void>(app.release());
  return code;
}

extern "C" __attribute__((visibility("default"))) void qz_shell_show_fatal(qz::ShellLaunch* launch,
                                                                          const char* message) {
  if (!gtk_init_check(&launch->argc(), &launch->argv())) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kBuildFailed).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}
