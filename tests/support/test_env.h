// Shared test helpers: a temporary HOME per test, result matchers and small file helpers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz::testing {

// A fresh temporary folder, removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the lifetime of the object and restores the
// previous value afterwards. Also points QZ_TEST_TOOLS_DIR at the stand-in tools and the
// stand-ins' state at a folder inside the temporary home.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }
  // <home>/Library/Application Support/QZ
  std::filesystem::path data_dir() const;
  // The folder the stand-in tools keep their state and call records in.
  std::filesystem::path tool_state_dir() const;

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_tools_;
  std::optional<std::string> old_state_;
};

// Sets (or with nullopt unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The argument vectors a stand-in tool recorded, one per call, oldest first.
std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& state_dir,
                                                     std::string_view tool);

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with: " << arg.error();
  return false;
}

MATCHER_P(ErrorIs, text, "fails with " + ::testing::PrintToString(std::string(text))) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with: " << arg.error();
  return arg.error() == std::string(text);
}

MATCHER_P(ErrorContains, text,
          "fails with a text containing " + ::testing::PrintToString(std::string(text))) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with: " << arg.error();
  return arg.error().find(std::string(text)) != std::string::npos;
}

}  // namespace qz::testing
