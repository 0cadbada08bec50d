#include "lib/shell_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/desktop/core_binary.h"
#include "core/desktop/tun_rights.h"
#include "support/os_error.h"
#include "support/system_tools.h"
#include "support/text.h"
#include "support/url.h"

namespace qz {
namespace {

constexpr std::string_view kInvalidExternalUrl = "外部链接无效：{}";
constexpr std::string_view kUnsupportedScheme = "不支持打开此类链接：{}";
constexpr std::string_view kOpenStartFailed = "调用系统打开失败：{}";
constexpr std::string_view kOpenFailedExit = "系统打开链接失败，退出码：{}";
constexpr std::string_view kAutoLaunchUnsupported = "当前平台暂不支持开机启动设置";
constexpr std::string_view kSaveDialogStartFailed = "打开保存窗口失败：{}";
constexpr std::string_view kSaveDialogFailed = "选择保存位置失败：{}";
constexpr std::string_view kWriteFileFailed = "写入文件失败：{}";
constexpr std::string_view kSaveDialogScript =
    "set targetFile to choose file name with prompt \"保存规则文件\" default name (item 1 of argv)";

constexpr std::array<std::string_view, 7> kExternalSchemes = {"http",   "https",  "tg", "alipay",
                                                              "weixin", "mailto", "tel"};

// Writes `content` to `path`, creating it or replacing all of its contents. What is saved can
// hold secrets (an exported configuration carries proxy passwords), so a new file is
// readable by its owner only; a file that exists keeps the mode its owner gave it.
Status write_whole_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

bool is_external_link_scheme(std::string_view scheme) {
  for (std::string_view s : kExternalSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

std::vector<core::CoreNode> fixed_core_nodes() {
  return {
      {"jp-tokyo-03", "日本 · 东京 03", "日本", 28, 32, true},
      {"sg-lion-01", "新加坡 · 狮城 01", "新加坡", 36, 45, true},
      {"hk-central-02", "香港 · 中环 02", "香港", 18, 28, true},
      {"us-la-01", "美国 · 洛杉矶 01", "美国", 128, 65, true},
  };
}

Status open_external_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(fmt::format(fmt::runtime(kInvalidExternalUrl), parsed.error()));
  if (!is_external_link_scheme(parsed->scheme)) {
    return fail(fmt::format(fmt::runtime(kUnsupportedScheme), parsed->scheme));
  }
  ProcessOptions options;
  options.capture_output = false;
  // The system gets exactly the text that was checked, without what the parse dropped.
  auto run = system_tools().run(Tool::kOpen, {std::string(url_text(url))}, options);
  if (!run) return fail(fmt::format(fmt::runtime(kOpenStartFailed), run.error()));
  if (!run->success())
    return fail(fmt::format(fmt::runtime(kOpenFailedExit), exit_code_debug(*run)));
  return {};
}

commands::CommandAnswer core_tun_permission_status_command(commands::CommandContext& ctx,
                                                           const Json&) {
  auto core = core::resolve_core_binary(ctx.app);
  if (!core) {
    core::DesktopTunPermissionStatus status;
    status.reason = core.error();
    return core::to_json(status);
  }
  return core::to_json(core::tun_permission_status(*core));
}

commands::CommandAnswer core_authorize_tun_command(commands::CommandContext& ctx, const Json&) {
  auto status = core::authorize_tun_core(ctx.app);
  if (!status) return fail(status.error());
  return core::to_json(*status);
}

commands::CommandAnswer core_nodes_command(commands::CommandContext&, const Json&) {
  Json out = Json::array();
  for (const core::CoreNode& node : fixed_core_nodes()) out.push_back(core::to_json(node));
  return out;
}

commands::CommandAnswer open_external_url_command(commands::CommandContext&, const Json& args) {
  auto url = commands::required_arg<std::string>(args, "url", "open_external_url");
  if (!url) return fail(url.error());
  if (auto opened = open_external_url(*url); !opened) return fail(opened.error());
  return Json(nullptr);
}

commands::CommandAnswer app_auto_launch_enabled_command(commands::CommandContext&, const Json&) {
  return fail(std::string(kAutoLaunchUnsupported));
}

commands::CommandAnswer app_set_auto_launch_enabled_command(commands::CommandContext&,
                                                            const Json& args) {
  auto enabled = commands::required_arg<bool>(args, "enabled", "app_set_auto_launch_enabled");
  if (!enabled) return fail(enabled.error());
  return fail(std::string(kAutoLaunchUnsupported));
}

commands::CommandAnswer app_save_text_file_command(commands::CommandContext&, const Json& args) {
  auto request = commands::required_arg<SaveTextFileArgs>(args, "args", "app_save_text_file");
  if (!request) return fail(request.error());

  const std::vector<std::string> script = {"-e", "on run argv", "-e",
                                           std::string(kSaveDialogScript), "-e",
                                           "POSIX path of targetFile", "-e", "end run",
                                           // getopt ends the options here, so a name that
                                           // begins with "-" stays the script's argument.
                                           "--", request->default_file_name};
  auto dialog = system_tools().run(Tool::kOsascript, script);
  if (!dialog) return fail(fmt::format(fmt::runtime(kSaveDialogStartFailed), dialog.error()));
  if (!dialog->success()) {
    const std::string error_text = utf8_lossy(dialog->stderr_text);
    if (dialog->exit_code == 1 || ascii_lower(error_text).find("cancel") != std::string::npos) {
      return Json(nullptr);
    }
    return fail(fmt::format(fmt::runtime(kSaveDialogFailed), trim(error_text)));
  }
  const std::string path(trim(utf8_lossy(dialog->stdout_text)));
  if (path.empty()) return Json(nullptr);
  if (auto written = write_whole_file(path, request->content); !written) {
    return fail(fmt::format(fmt::runtime(kWriteFileFailed), written.error()));
  }
  return Json(path);
}

}  // namespace qz
