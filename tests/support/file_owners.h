// Owners of files as the stand-in administrator prompt leaves them. A test that runs without
// root cannot make root a file's owner, so the stand-in osascript records the privileged
// step's chown in "file-owners.json" of the tool state folder, by the file's device and inode,
// instead of performing it; while a StandinFileOwners lives, the TUN rights code reads owner
// and group from there (files not listed keep their real owner).
#pragma once

#include <filesystem>

namespace qz::testing {

class StandinFileOwners {
 public:
  explicit StandinFileOwners(std::filesystem::path state_dir);
  ~StandinFileOwners();
  StandinFileOwners(const StandinFileOwners&) = delete;
  StandinFileOwners& operator=(const StandinFileOwners&) = delete;

  // Records the file at `path` (following links) as owned by uid:gid, as a chown by root
  // would.
  void set(const std::filesystem::path& path, unsigned uid, unsigned gid) const;

 private:
  std::filesystem::path file_;
};

}  // namespace qz::testing
