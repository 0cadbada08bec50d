#include "core/desktop/tun_rights.h"

#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <system_error>

#include "core/desktop/core_binary.h"
#include "support/os_error.h"
#include "support/system_tools.h"
#include "support/text.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kRootUid = 0;
constexpr unsigned kAdminGid = 80;

constexpr std::string_view kAuthorizedReason = "核心已具备TUN所需权限";
constexpr std::string_view kNotSetuidReason = "核心不是root:admin setuid可执行文件";
constexpr std::string_view kUnreadableReason = "无法读取核心文件权限";
constexpr std::string_view kPermissionError =
    "{} TUN需要管理员权限后才能开启：{}。请先在TUN开关处完成授权。";
constexpr std::string_view kPromptStartFailed = "打开macOS管理员授权失败：{}";
constexpr std::string_view kPromptFailed = "macOS管理员授权失败：{}";
constexpr std::string_view kPromptExitStatus = "osascript 退出状态 {}";
constexpr std::string_view kStillMissing = "{} TUN授权后仍未生效：{} owner={} mode={}";
constexpr std::string_view kRouteTaken =
    "macOS TUN路由已被占用：1.0.0.0/8 已指向系统 utun 接口。请先退出其他代理客户端后再开启 "
    "TUN。疑似占用进程：{}";
constexpr std::string_view kUnknownProcess = "未知代理进程";

// The privileged step, a program for the system's Perl (macOS's own "/usr/bin/shasum" runs on
// it). It gets the core's path, the digest checked before the prompt and the identity
// (device:inode) of the core's folder as checked then, and never changes the file at the
// path. Every lookup it makes by name is relative to the core's folder, held open: it walks
// there from "/" one folder at a time without following a link anywhere (the path it gets has
// every link resolved), refuses when that folder is not the one checked, and then works in it
// as its working directory, so that whatever anyone renames or links in place of the folder
// or its parents meanwhile, it neither reads nor writes anywhere else. In the folder it makes
// a folder of its own (random name, owner root, mode 0700) and, on macOS, clears that
// folder's access control list through "." (the working directory, which no rename can
// swap) before anything is made in it, then checks that the folder is still root's own with
// mode 0700: entries inherited from an access control list the owner of the core's folder put
// there are gone before the copy exists, so the copy inherits none and nobody gets access to
// it beyond its mode. There it creates the copy (exclusive create, no link
// followed, a random name, mode 0600), copies the core's bytes into it (the core opened
// without following a link, as a regular file only), hashes the copy through its own
// descriptor, and only when that digest is the checked one sets owner root:admin and mode
// 4755 through that descriptor and renames the copy over the path's name in the core's
// folder; rename replaces whatever is there (a link included) without following it. The only
// file made setuid holds the verified bytes and sits in the checked folder. On any failure
// the copy loses its mode and is removed, as is its folder, and the step fails with one line
// on standard error, which "do shell script" makes its error. A copy past 1 GiB is not the
// core (and would only fill the disk as root). One Perl statement per item, joined with
// spaces into one line of the script; the text holds no double quote or backslash, so it
// goes into an AppleScript string literal as it is.
constexpr auto kCopyProgram = std::to_array<std::string_view>({
    "use strict;",
    "use Fcntl qw(O_RDONLY O_RDWR O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_DIRECTORY);",
    "use Digest::SHA;",
    "use IO::Handle;",
    "umask 077;",
    "my ($path, $want, $folder_id) = @ARGV;",
    "my $changed = q{核心文件在授权期间已被更改，已拒绝授权};",
    "my $invalid = q{核心文件路径无效};",
    "my ($dir, $work, $work_name, $tmp, $out);",
    "sub quit { if (defined $tmp) { chmod 0600, $out; unlink $tmp if chdir $work; } "
    "if (defined $work_name) { rmdir $work_name if chdir $dir; } "
    "print STDERR @_, chr(10); exit 1; }",
    "(defined $want and length($want) == 64 and $want !~ /[^0-9a-fA-F]/) "
    "or quit(q{核心文件摘要无效});",
    "(defined $folder_id and $folder_id =~ m{^-?[0-9]+:[0-9]+$}) or quit($invalid);",
    "(defined $path and $path =~ m{^/}) or quit($invalid);",
    "my ($parent, $name) = $path =~ m{^(.*)/([^/]+)$}s or quit($invalid);",
    "($name ne q{.} and $name ne q{..}) or quit($invalid);",
    "(sysopen($dir, q{/}, O_RDONLY | O_DIRECTORY) and chdir($dir)) "
    "or quit(q{无法打开核心所在文件夹：} . $!);",
    "for my $part (grep { length } split(m{/}, $parent)) {",
    "($part ne q{.} and $part ne q{..}) or quit($invalid);",
    "my $next;",
    "sysopen($next, $part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) "
    "or quit(($!{ELOOP} or $!{ENOTDIR}) ? $changed : q{无法打开核心所在文件夹：} . $!);",
    "chdir($next) or quit(q{无法打开核心所在文件夹：} . $!);",
    "$dir = $next;",
    "}",
    "my @folder = stat($dir) or quit(q{无法打开核心所在文件夹：} . $!);",
    "$folder[0] . q{:} . $folder[1] eq $folder_id or quit($changed);",
    "sysopen(my $in, $name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) "
    "or quit($!{ELOOP} ? $changed : q{无法读取核心文件：} . $!);",
    "-f $in or quit($changed);",
    "my ($random, $seed);",
    "sysopen($random, q{/dev/urandom}, O_RDONLY) and sysread($random, $seed, 32) == 32 "
    "or quit(q{无法生成临时文件名：} . $!);",
    "my $hex = unpack(q{H*}, $seed);",
    "my $made = q{.orvane-grant-} . substr($hex, 0, 32);",
    "mkdir($made, 0700) or quit(q{无法在核心所在文件夹创建副本：} . $!);",
    "$work_name = $made;",
    "sysopen($work, $work_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or quit($changed);",
    "chdir($work) or quit(q{无法在核心所在文件夹创建副本：} . $!);",
    "if ($^O eq q{darwin}) { system(q{/bin/chmod}, q{-N}, q{.}) == 0 "
    "or quit(q{无法清除副本文件夹的访问控制列表}); }",
    "my @own = stat($work) or quit(q{无法在核心所在文件夹创建副本：} . $!);",
    "(-d _ and $own[4] == $> and ($own[2] & 07777) == 0700) or quit($changed);",
    "my $copy = substr($hex, 32);",
    "sysopen($out, $copy, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) "
    "or quit(q{无法在核心所在文件夹创建副本：} . $!);",
    "$tmp = $copy;",
    "my $size = 0;",
    "while (1) {",
    "my $got = sysread($in, my $buf, 1048576);",
    "defined $got or quit(q{无法读取核心文件：} . $!);",
    "last if $got == 0;",
    "$size += $got;",
    "$size <= 1073741824 or quit($changed);",
    "my $done = 0;",
    "while ($done < $got) { my $put = syswrite($out, $buf, $got - $done, $done); "
    "defined $put or quit(q{无法写入核心文件副本：} . $!); $done += $put; }",
    "}",
    "close $in;",
    "sysseek($out, 0, 0) or quit(q{无法读取核心文件副本：} . $!);",
    "my $sha = Digest::SHA->new(256);",
    "while (1) {",
    "my $got = sysread($out, my $buf, 1048576);",
    "defined $got or quit(q{无法读取核心文件副本：} . $!);",
    "last if $got == 0;",
    "$sha->add($buf);",
    "}",
    "lc($sha->hexdigest) eq lc($want) or quit($changed);",
    "$out->sync or quit(q{无法写入核心文件副本：} . $!);",
    "chown(0, 80, $out) or quit(q{无法设置核心文件的所有者：} . $!);",
    "chmod(04755, $out) or quit(q{无法设置核心文件的权限：} . $!);",
    "chdir($dir) or quit(q{无法替换核心文件：} . $!);",
    "rename($work_name . q{/} . $tmp, $name) or quit(q{无法替换核心文件：} . $!);",
    "undef $tmp;",
    "undef $work_name if rmdir($work_name);",
    "close $out or quit(q{无法写入核心文件副本：} . $!); exit 0;",
});

constexpr bool fits_string_literal(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    if (line.find_first_of("\\\"\n") != std::string_view::npos) return false;
  }
  return true;
}
static_assert(fits_string_literal(kCopyProgram));

// The handler gets the path, the digest and the folder's identity as items of argv; they,
// and the program, reach the shell only through AppleScript's own shell quoting ("quoted form
// of"), and the program gets them as its arguments after "--". "env -i" keeps the caller's
// environment (PERL5OPT, PERL5LIB) away from the Perl that runs as root.
constexpr std::string_view kProgramLineStart = "set copyProgram to \"";
constexpr std::array<std::string_view, 4> kScriptHead = {
    "on run argv",
    "set corePath to item 1 of argv",
    "set coreDigest to item 2 of argv",
    "set coreFolder to item 3 of argv",
};
constexpr std::array<std::string_view, 3> kScriptTail = {
    "set permissionCommand to \"/usr/bin/env -i /usr/bin/perl -e \" & quoted form of "
    "copyProgram & \" -- \" & quoted form of corePath & \" \" & quoted form of coreDigest & "
    "\" \" & quoted form of coreFolder",
    "do shell script permissionCommand with administrator privileges",
    "end run",
};

constexpr std::array<std::string_view, 3> kRouteConflictMarks = {
    "destination: 1.0.0.0", "mask: 255.0.0.0", "interface: utun"};
constexpr std::array<std::string_view, 4> kCompetingClients = {"mihomo", "clash", "sing-box",
                                                               "surge"};
constexpr std::string_view kOwnWord = "orvane";

#ifdef QZ_TEST_HOOKS
std::mutex owner_hook_mutex;
FileOwnerHook owner_hook;  // Guarded by owner_hook_mutex.

std::optional<FileOwner> owner_from_hook(const fs::path& path) {
  std::lock_guard lock(owner_hook_mutex);
  if (!owner_hook) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return owner_hook(ec ? path : canonical);
}
#endif

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ProcessOutput& output) {
  if (output.exit_code) return fmt::format("exit status: {}", *output.exit_code);
  if (output.signal) {
    const char* name = ::sigabbrev_np(*output.signal);
    if (name != nullptr) return fmt::format("signal: {} (SIG{})", *output.signal, name);
    return fmt::format("signal: {}", *output.signal);
  }
  return "unknown";
}

}  // namespace

DesktopTunPermissionStatus tun_permission_status(const fs::path& core_path) {
  DesktopTunPermissionStatus status;
  status.core_path = utf8_lossy(core_path.string());
  struct stat st {};
  if (::stat(core_path.c_str(), &st) != 0) {
    status.reason = kUnreadableReason;
    return status;
  }
  unsigned uid = st.st_uid;
  unsigned gid = st.st_gid;
#ifdef QZ_TEST_HOOKS
  if (auto owner = owner_from_hook(core_path)) {
    uid = owner->uid;
    gid = owner->gid;
  }
#endif
  const unsigned mode = st.st_mode & 07777;
  status.authorized =
      (mode & 0111) != 0 && (mode & 04000) != 0 && uid == kRootUid && gid == kAdminGid;
  status.owner = fmt::format("{}:{}", uid, gid);
  status.mode = fmt::format("{:04o}", mode);
  status.reason = status.authorized ? kAuthorizedReason : kNotSetuidReason;
  return status;
}

Status tun_permission_error(const fs::path& core_path) {
  const DesktopTunPermissionStatus status = tun_permission_status(core_path);
  if (status.authorized) return {};
  return fail(fmt::format(fmt::runtime(kPermissionError), status.platform, status.reason));
}

Result<std::string> folder_identity(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

std::vector<std::string> tun_authorization_script_args(const fs::path& core_path,
                                                       std::string_view sha256_hex,
                                                       std::string_view folder_id) {
  std::vector<std::string> lines(kScriptHead.begin(), kScriptHead.end());
  std::string program(kProgramLineStart);
  for (std::string_view statement : kCopyProgram) {
    if (program.size() > kProgramLineStart.size()) program += ' ';
    program += statement;
  }
  program += '"';
  lines.push_back(std::move(program));
  lines.insert(lines.end(), kScriptTail.begin(), kScriptTail.end());
  std::vector<std::string> args;
  for (std::string& line : lines) {
    args.emplace_back("-e");
    args.push_back(std::move(line));
  }
  // osascript reads its options with getopt: after "--" nothing more is read as one.
  args.emplace_back("--");
  args.push_back(utf8_lossy(core_path.string()));
  args.emplace_back(sha256_hex);
  args.emplace_back(folder_id);
  return args;
}

Result<DesktopTunPermissionStatus> authorize_tun_core(const AppHandle& app) {
  auto core = resolve_verified_core_binary(app);
  if (!core) return fail(core.error());
  DesktopTunPermissionStatus status = tun_permission_status(core->path);
  if (status.authorized) return status;

  // The script runs in "/", so a relative override path would name another file there (and
  // one beginning with "-" would read as an option of chown): hand it over absolute, and
  // with every link resolved, so that a link found there by the script means a swapped file.
  std::error_code ec;
  const fs::path target = fs::canonical(core->path, ec);
  if (ec) return fail(fmt::format(fmt::runtime(kPromptStartFailed), os_error_text(ec)));
  // The folder the step may work in: the one that holds the core now. The step refuses any
  // other found at that path later.
  auto folder = folder_identity(target.parent_path());
  if (!folder) return fail(fmt::format(fmt::runtime(kPromptStartFailed), folder.error()));
  // The digest the file was checked with: the manifest's, or without one the file's own now.
  std::string digest;
  if (core->sha256) {
    digest = *core->sha256;
  } else {
    auto own = sha256_file_hex(target);
    if (!own) return fail(fmt::format(fmt::runtime(kPromptStartFailed), own.error()));
    digest = std::move(*own);
  }
  ProcessOptions options;
  options.working_dir = fs::path("/");
  auto prompt = system_tools().run(Tool::kAdminOsascript,
                                   tun_authorization_script_args(target, digest, *folder), options);
  if (!prompt) return fail(fmt::format(fmt::runtime(kPromptStartFailed), prompt.error()));
  if (!prompt->success()) {
    std::string detail(trim(utf8_lossy(prompt->stderr_text)));
    if (detail.empty()) {
      detail = fmt::format(fmt::runtime(kPromptExitStatus), exit_status_text(*prompt));
    }
    return fail(fmt::format(fmt::runtime(kPromptFailed), detail));
  }

  status = tun_permission_status(core->path);
  if (status.authorized) return status;
  return fail(fmt::format(fmt::runtime(kStillMissing), status.platform, status.reason, status.owner,
                          status.mode));
}

Status check_tun_route_conflict() {
  auto route = system_tools().run(Tool::kRoute, {"-n", "get", "1.0.0.0"});
  if (!route || !route->success()) return {};
  const std::string answer = utf8_lossy(route->stdout_text);
  for (std::string_view mark : kRouteConflictMarks) {
    if (answer.find(mark) == std::string::npos) return {};
  }
  std::string suspect(kUnknownProcess);
  auto ps = system_tools().run(Tool::kPs, {"-axo", "pid=,command="});
  if (ps && ps->success()) {
    if (auto found = find_competing_proxy_process(utf8_lossy(ps->stdout_text))) {
      suspect = std::move(*found);
    }
  }
  return fail(fmt::format(fmt::runtime(kRouteTaken), suspect));
}

std::optional<std::string> find_competing_proxy_process(std::string_view process_list) {
  std::size_t start = 0;
  while (start < process_list.size()) {
    std::size_t end = process_list.find('\n', start);
    if (end == std::string_view::npos) end = process_list.size();
    const std::string_view line = trim(process_list.substr(start, end - start));
    start = end + 1;
    const std::string lowered = unicode_lower(line);
    if (lowered.find(kOwnWord) != std::string::npos) continue;
    for (std::string_view word : kCompetingClients) {
      if (lowered.find(word) != std::string::npos) return std::string(line);
    }
  }
  return std::nullopt;
}

#ifdef QZ_TEST_HOOKS
void set_file_owner_hook_for_test(FileOwnerHook hook) {
  std::lock_guard lock(owner_hook_mutex);
  owner_hook = std::move(hook);
}
#endif

}  // namespace qz::core
