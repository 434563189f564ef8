// Naming a shared library anew: its DT_SONAME string overwritten in place.
#pragma once

#include <string>
#include <string_view>

namespace vorsa::fmu_export {

// Writes `soname` over the soname of the ELF64 shared library `elf`, whose
// soname must be `room` (a placeholder at least as long). Throws
// std::runtime_error when the file has no such soname or the name is longer
// than the room.
void set_soname(std::string& elf, std::string_view room, std::string_view soname);

}  // namespace vorsa::fmu_export
