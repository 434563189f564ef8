/*
 * Overwrites the DT_SONAME string of a 64-bit ELF image held in memory, keeping the image's size.
 * The program headers are read first, because they both locate the dynamic table and translate its
 * addresses into file offsets. The old name is compared before the first write, so a throw leaves
 * the buffer as it was.
 */
#include "soname.h"

#include <elf.h>
#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorsa::fmu_export {

namespace {

template <typename T>
T read_at(const std::string& elf, std::uint64_t offset) {
  // The size is compared before the subtraction, so neither side can wrap, as offset + sizeof(T)
  // could for a huge offset.
  if (offset > elf.size() || elf.size() - offset < sizeof(T)) throw std::runtime_error("the binary is cut short");
  T value;
  std::memcpy(&value, elf.data() + offset, sizeof value);
  return value;
}

}  // namespace

void set_soname(std::string& elf, std::string_view room, std::string_view soname) {
  if (soname.size() > room.size())
    throw std::runtime_error(
        fmt::format("the soname {} is longer than the {} characters the binary has room for", soname, room.size()));
  const auto header = read_at<Elf64_Ehdr>(elf, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("the binary is not an ELF64 file");
  std::vector<Elf64_Phdr> segments;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i)
    segments.push_back(read_at<Elf64_Phdr>(elf, header.e_phoff + i * sizeof(Elf64_Phdr)));
  // The bound is p_filesz, since memory past it has no bytes in the file. With p_vaddr 0x2000 and
  // p_offset 0x1000, address 0x2345 becomes offset 0x1345.
  const auto file_offset = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
    for (const auto& s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return address - s.p_vaddr + s.p_offset;
    return std::nullopt;
  };
  for (const auto& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    std::optional<std::uint64_t> strtab, name;
    for (std::uint64_t at = s.p_offset; at + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz; at += sizeof(Elf64_Dyn)) {
      const auto entry = read_at<Elf64_Dyn>(elf, at);
      if (entry.d_tag == DT_NULL) break;
      // DT_STRTAB holds an address and DT_SONAME an offset into that table, so only the first is
      // translated. They may come in either order, so they are added after the loop.
      if (entry.d_tag == DT_STRTAB) strtab = file_offset(entry.d_un.d_ptr);
      if (entry.d_tag == DT_SONAME) name = entry.d_un.d_val;
    }
    if (!strtab || !name) break;
    const std::uint64_t at = *strtab + *name;
    // More than room.size() bytes must remain, so the terminator can be read too. Requiring it
    // refuses a longer name that merely begins with `room`.
    if (at > elf.size() || elf.size() - at <= room.size() || elf.compare(at, room.size(), room) != 0 ||
        elf[at + room.size()] != '\0')
      break;
    // Clearing the whole room first terminates a shorter name: 5 characters in a room of 8 leave 3
    // zeros before the old terminator.
    elf.replace(at, room.size(), room.size(), '\0');
    elf.replace(at, soname.size(), soname);
    return;
  }
  throw std::runtime_error("the binary's soname is not the room left for the FMU's own");
}

}  // namespace vorsa::fmu_export
