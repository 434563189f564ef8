// A zip archive made in memory (libzip), for the FMU's files.
#pragma once

#include <string>
#include <vector>

namespace vorsa::fmu_export {

struct ArchiveEntry {
  std::string name;  // "binaries/x86_64-linux/dolvy.so"
  std::string bytes;
  bool executable = false;  // Unix mode 0755 instead of 0644
};

// The archive's bytes, the entries in the given order, deflated, with a fixed
// time stamp so that the same entries make the same bytes. Throws
// std::runtime_error with libzip's reason.
std::string zip_archive(const std::vector<ArchiveEntry>& entries);

}  // namespace vorsa::fmu_export
