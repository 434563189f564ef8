// A zip archive made in memory (libzip), for the FMU's files.
#pragma once

#include <string>
#include <vector>

namespace vorsa::fmu_export {

struct ArchiveEntry {
  std::string name;  // "binaries/x86_64-linux/dolvy.so"
  std::string bytes;
  bool executable = false;  // Unix mode 0755 instead of 0644
  bool stored = false;      // kept as it is: already compressed (a PNG)
};

// How hard the entries are deflated (zlib's 1 to 9). The binaries make most
// of an archive, and the fastest level makes it a tenth larger than the
// hardest in a tenth of the time (bench/fmu_export_bench.cpp).
inline constexpr int deflate_level = 1;

// The archive's bytes, the entries in the given order, deflated (or stored
// when so marked), with a fixed time stamp so that the same entries make the
// same bytes. Throws std::runtime_error with libzip's reason.
std::string zip_archive(const std::vector<ArchiveEntry>& entries, int level = deflate_level);

}  // namespace vorsa::fmu_export
