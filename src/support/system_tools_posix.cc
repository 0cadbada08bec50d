#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "support/system_tools.h"

namespace qz {

std::string_view production_tool_path(Tool tool) {
  switch (tool) {
    case Tool::kNetworksetup:
      return "/usr/sbin/networksetup";
    case Tool::kRoute:
      return "/sbin/route";
    case Tool::kPs:
      return "/bin/ps";
    case Tool::kKill:
      return "/bin/kill";
    case Tool::kAdminOsascript:
      return "/usr/bin/osascript";
    case Tool::kSecurity:
      return "/usr/bin/security";
    case Tool::kOpen:
      return "open";
    case Tool::kOsascript:
      return "osascript";
  }
  return "";
}

namespace {

#ifdef QZ_TEST_HOOKS
// Milliseconds; negative: no override.
std::atomic<std::int64_t> timeout_override_ms{-1};
#endif

}  // namespace

std::optional<std::chrono::milliseconds> default_tool_timeout(Tool tool) {
  std::optional<std::chrono::milliseconds> bound;
  switch (tool) {
    case Tool::kSecurity:
      bound = kKeychainToolTimeout;
      break;
    case Tool::kNetworksetup:
    case Tool::kRoute:
    case Tool::kPs:
    case Tool::kKill:
      bound = kSystemToolTimeout;
      break;
    case Tool::kAdminOsascript:
    case Tool::kOpen:
    case Tool::kOsascript:
      break;
  }
#ifdef QZ_TEST_HOOKS
  if (const std::int64_t ms = timeout_override_ms.load(); bound && ms >= 0) {
    bound = std::chrono::milliseconds(ms);
  }
#endif
  return bound;
}

#ifdef QZ_TEST_HOOKS
void set_tool_timeout_for_test(std::optional<std::chrono::milliseconds> timeout) {
  timeout_override_ms.store(timeout ? timeout->count() : -1);
}
#endif

namespace {

class PosixSystemTools final : public SystemTools {
 public:
  std::string tool_path(Tool tool) override {
    const std::string_view fixed = production_tool_path(tool);
#ifdef QZ_TEST_HOOKS
    const char* dir = std::getenv("QZ_TEST_TOOLS_DIR");
    if (dir != nullptr && *dir != '\0') {
      return (std::filesystem::path(dir) / std::filesystem::path(fixed).filename()).string();
    }
#endif
    return std::string(fixed);
  }

  Result<ProcessOutput> run(Tool tool, const std::vector<std::string>& args,
                            const ProcessOptions& options) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(tool_path(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    if (options.timeout) return run_process(argv, options);
    ProcessOptions bounded = options;
    bounded.timeout = default_tool_timeout(tool);
    return run_process(argv, bounded);
  }
};

PosixSystemTools& default_tools() {
  static PosixSystemTools* instance = new PosixSystemTools();
  return *instance;
}

std::atomic<SystemTools*> installed{nullptr};

}  // namespace

SystemTools& system_tools() {
  SystemTools* t = installed.load(std::memory_order_acquire);
  return t != nullptr ? *t : default_tools();
}

#ifdef QZ_TEST_HOOKS
void set_system_tools_for_test(SystemTools* replacement) {
  installed.store(replacement, std::memory_order_release);
}
#endif

}  // namespace qz
