#include "support/file_owners.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/desktop/tun_rights.h"
#include "support/test_env.h"

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

nlohmann::json read_owners(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return nlohmann::json::object();
  auto owners = nlohmann::json::parse(read_file(file), nullptr, false);
  return owners.is_object() ? owners : nlohmann::json::object();
}

// "<device>:<inode>" of the file at `path` (following links): an owner belongs to the file, not
// to a name, and the stand-in records it for the file its chown changed, whatever its name.
std::optional<std::string> file_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

}  // namespace

StandinFileOwners::StandinFileOwners(fs::path state_dir)
    : file_(std::move(state_dir) / "file-owners.json") {
  core::set_file_owner_hook_for_test(
      [file = file_](const fs::path& path) -> std::optional<core::FileOwner> {
        const std::optional<std::string> key = file_key(path);
        if (!key) return std::nullopt;
        const nlohmann::json owners = read_owners(file);
        const auto it = owners.find(*key);
        if (it == owners.end()) return std::nullopt;
        return core::FileOwner{it->at("uid").get<unsigned>(), it->at("gid").get<unsigned>()};
      });
}

StandinFileOwners::~StandinFileOwners() { core::set_file_owner_hook_for_test({}); }

void StandinFileOwners::set(const fs::path& path, unsigned uid, unsigned gid) const {
  const std::optional<std::string> key = file_key(path);
  if (!key) {
    ADD_FAILURE() << "no file to record an owner for: " << path;
    return;
  }
  nlohmann::json owners = read_owners(file_);
  owners[*key] = {{"uid", uid}, {"gid", gid}};
  write_file(file_, owners.dump());
}

}  // namespace qz::testing
