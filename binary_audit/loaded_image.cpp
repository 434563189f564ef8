#include "loaded_image.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>

namespace vorsa::audit {

namespace {

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }
std::uintptr_t page_down(std::uintptr_t a) { return a & ~(page_size() - 1); }
std::uintptr_t page_up(std::uintptr_t a) { return page_down(a + page_size() - 1); }

struct Search {
  std::uintptr_t address;
  std::optional<LoadedImage> found;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  LoadedImage image;
  image.bias = info->dlpi_addr;
  image.path = info->dlpi_name ? info->dlpi_name : "";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    image.segments.push_back({ph.p_type, ph.p_flags, info->dlpi_addr + ph.p_vaddr, ph.p_memsz});
  }
  if (!image.contains(search->address)) return 0;
  search->found = std::move(image);
  return 1;
}

}  // namespace

bool LoadedImage::contains(std::uintptr_t address) const {
  return std::any_of(segments.begin(), segments.end(), [&](const LoadedSegment& s) {
    return s.type == PT_LOAD && address >= s.address && address < s.address + s.memsz;
  });
}

std::vector<MemoryRange> LoadedImage::writable_after_load() const {
  // The loader makes whole pages of the RELRO range read-only: its start
  // rounded down, its end rounded down.
  std::vector<MemoryRange> relro;
  for (const auto& s : segments)
    if (s.type == PT_GNU_RELRO) relro.push_back({page_down(s.address), page_down(s.address + s.memsz)});

  std::vector<MemoryRange> out;
  for (const auto& s : segments) {
    if (s.type != PT_LOAD || !(s.flags & PF_W) || s.memsz == 0) continue;
    std::vector<MemoryRange> pieces{{page_down(s.address), page_up(s.address + s.memsz)}};
    for (const auto& r : relro) {
      std::vector<MemoryRange> next;
      for (const auto& p : pieces) {
        if (r.end <= p.begin || r.begin >= p.end) {
          next.push_back(p);
          continue;
        }
        if (p.begin < r.begin) next.push_back({p.begin, r.begin});
        if (r.end < p.end) next.push_back({r.end, p.end});
      }
      pieces = std::move(next);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  std::sort(out.begin(), out.end(), [](const MemoryRange& a, const MemoryRange& b) { return a.begin < b.begin; });
  std::vector<MemoryRange> merged;
  for (const auto& r : out) {
    if (r.begin >= r.end) continue;
    if (!merged.empty() && merged.back().end >= r.begin)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

std::optional<LoadedImage> loaded_image_of(const void* address) {
  Search search{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
  dl_iterate_phdr(visit, &search);
  return std::move(search.found);
}

}  // namespace vorsa::audit
