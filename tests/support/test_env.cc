/*
 * Gives each test an isolated environment. TempDir makes and later removes a unique temporary
 * folder, while ScopedHome and ScopedEnv redirect environment variables for their lifetime and put
 * back the earlier values, unsetting those that were absent. Small helpers read and write whole
 * files, read the JSON call records that tools leave in the state folder, and poll a condition
 * until it holds or a deadline passes.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A nullopt value unsets the variable, so restoring an earlier "absent" state really removes it.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qz-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so the pattern buffer must be
  // writable. Failing to create it aborts the test run.
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// The earlier values are captured in the initializer list, before the body overwrites them. dir_
// is declared first, so the folder already exists by then.
ScopedHome::ScopedHome()
    : old_home_(get_env("HOME")),
      old_tools_(get_env("QZ_TEST_TOOLS_DIR")),
      old_state_(get_env("QZ_TOOL_STATE_DIR")) {
  set_env("HOME", dir_.path().string());
  set_env("QZ_TEST_TOOLS_DIR", std::string(QZ_TEST_TOOLS_DIR));
  // The state folder is created before its path is exported, so tools can write to it at once.
  fs::create_directories(tool_state_dir());
  set_env("QZ_TOOL_STATE_DIR", tool_state_dir().string());
}

ScopedHome::~ScopedHome() {
  set_env("HOME", old_home_);
  set_env("QZ_TEST_TOOLS_DIR", old_tools_);
  set_env("QZ_TOOL_STATE_DIR", old_state_);
}

fs::path ScopedHome::data_dir() const {
  return dir_.path() / "Library" / "Application Support" / "QZ";
}

fs::path ScopedHome::tool_state_dir() const { return dir_.path() / ".tool-state"; }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_.c_str())) {
  set_env(name_.c_str(), value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), old_); }

std::string read_file(const fs::path& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  // Missing parent folders are created, and an existing file is overwritten.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::vector<std::string>> recorded_calls(const fs::path& state_dir,
                                                     std::string_view tool) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(state_dir / (std::string(tool) + ".calls"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Each non-empty line must be a JSON array of strings. A malformed line makes
    // nlohmann::json::parse throw. A missing file gives an empty list.
    calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so it runs at least once even with a zero
  // timeout, and once more after the last sleep.
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qz::testing
