// The rights TUN mode needs: the core binary must belong to root:admin (0:80), carry the
// set-user-id bit and be executable. Reads those rights, words the refusal a TUN setup or
// start gives without them, grants them through the macOS administrator prompt
// ("/usr/bin/osascript"), and refuses a TUN start while another client already holds the
// route 1.0.0.0/8 on a utun interface. No state and no locks; the tools run synchronously on
// the calling thread (the main thread for the prompt, which waits for the user).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dto/dto.h"
#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

// The rights of the file at `core_path` (following links), from one reading of its metadata.
// Never fails: an unreadable file gives authorized false, empty owner and mode, and the
// reason "无法读取核心文件权限".
DesktopTunPermissionStatus tun_permission_status(const std::filesystem::path& core_path);

// Nothing when the binary is authorized, otherwise fails with
// "macOS TUN需要管理员权限后才能开启：{reason}。请先在TUN开关处完成授权。".
Status tun_permission_error(const std::filesystem::path& core_path);

// Resolves the core binary and, unless it already has the rights, asks the administrator (one
// prompt) to give them: the privileged step puts a root:admin 4755 copy of the core's verified
// bytes at its path. Returns the authorized status, or the resolution error,
// "打开macOS管理员授权失败：{}", "macOS管理员授权失败：{}" (also when the user cancels, and when
// the file was replaced, became a link or stopped being a regular file while the prompt was
// open, or its folder was replaced by another or by a link) or "macOS TUN授权后仍未生效：...".
// Blocks until the prompt is answered. Restarts nothing.
Result<DesktopTunPermissionStatus> authorize_tun_core(const AppHandle& app);

// "device:inode" of the folder at `folder` (following links), as the privileged step reads
// them; the system's error text when it cannot be read or is no folder.
Result<std::string> folder_identity(const std::filesystem::path& folder);

// The argument list given to "/usr/bin/osascript" for `core_path` (absolute, links resolved),
// its lower-case hexadecimal SHA-256 and the folder_identity of its folder: the script lines,
// each after "-e", then "--", the path, the digest and the identity as the handler's argv.
// None ever becomes part of the script or of the shell command's source text: the privileged
// command runs a fixed program of the system's Perl with the three as its arguments. That
// program reaches the core's folder from "/" without following any link and refuses a folder
// of another identity; every later lookup is relative to that folder. It copies the core's
// bytes into a new file of its own inside a new root-only folder of its own there (on macOS
// with that folder's access control list cleared first, so the copy inherits no entry),
// checks the copy's digest through its descriptor, makes that file root:admin 4755 and renames
// it over the core's name in the folder; it refuses, leaving nothing of its own behind and
// nothing setuid, when the folder was replaced, the core is a link or not a regular file, or
// the copy's digest differs.
std::vector<std::string> tun_authorization_script_args(const std::filesystem::path& core_path,
                                                       std::string_view sha256_hex,
                                                       std::string_view folder_id);

// The TUN route check of a TUN start: fails with "macOS TUN路由已被占用：... 疑似占用进程：{}"
// when "route -n get 1.0.0.0" shows 1.0.0.0/8 on a utun interface, naming the suspected
// process from "/bin/ps -axo pid=,command=" (or "未知代理进程"). A route tool that cannot run
// or fails counts as no conflict.
Status check_tun_route_conflict();

// The first line of a process list (trimmed, letters unchanged) whose lower-cased text holds
// "mihomo", "clash", "sing-box" or "surge" and not "orvane" (the application's own word).
std::optional<std::string> find_competing_proxy_process(std::string_view process_list);

#ifdef QZ_TEST_HOOKS
// The owner and group a test build reports for a file in place of the ones in its metadata,
// for tests that cannot make root the owner. The hook gets the canonical path and answers
// nothing to keep the real owner. An empty function restores the real metadata.
struct FileOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};
using FileOwnerHook = std::function<std::optional<FileOwner>(const std::filesystem::path&)>;
void set_file_owner_hook_for_test(FileOwnerHook hook);
#endif

}  // namespace qz::core
