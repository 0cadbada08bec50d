#include "support/file_owners.h"

#include <nlohmann/json.hpp>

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

}  // namespace

StandinFileOwners::StandinFileOwners(fs::path state_dir)
    : file_(std::move(state_dir) / "file-owners.json") {
  core::set_file_owner_hook_for_test(
      [file = file_](const fs::path& path) -> std::optional<core::FileOwner> {
        const nlohmann::json owners = read_owners(file);
        const auto it = owners.find(path.string());
        if (it == owners.end()) return std::nullopt;
        return core::FileOwner{it->at("uid").get<unsigned>(), it->at("gid").get<unsigned>()};
      });
}

StandinFileOwners::~StandinFileOwners() { core::set_file_owner_hook_for_test({}); }

void StandinFileOwners::set(const fs::path& path, unsigned uid, unsigned gid) const {
  nlohmann::json owners = read_owners(file_);
  owners[fs::canonical(path).string()] = {{"uid", uid}, {"gid", gid}};
  write_file(file_, owners.dump());
}

}  // namespace qz::testing
