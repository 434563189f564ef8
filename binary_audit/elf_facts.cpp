#include "elf_facts.h"

#include <capstone/capstone.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace vorsa::audit {

namespace {

struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  explicit ElfFile(const std::filesystem::path& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw AuditError("libelf: " + std::string(elf_errmsg(-1)));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AuditError(path.string() + ": cannot open: " + std::strerror(errno));
    elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf || elf_kind(elf) != ELF_K_ELF) {
      if (elf) elf_end(elf);
      ::close(fd);
      throw AuditError(path.string() + ": not an ELF file");
    }
  }
  ~ElfFile() {
    elf_end(elf);
    ::close(fd);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
};

std::string section_name(Elf* elf, std::size_t shstrndx, std::size_t index) {
  if (index == SHN_UNDEF || index >= SHN_LORESERVE) return {};
  Elf_Scn* scn = elf_getscn(elf, index);
  GElf_Shdr shdr;
  if (!scn || !gelf_getshdr(scn, &shdr)) return {};
  const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
  return name ? name : "";
}

std::vector<Symbol> read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, std::size_t shstrndx) {
  std::vector<Symbol> out;
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (!data || shdr.sh_entsize == 0) return out;
  const std::size_t count = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 1; i < count; ++i) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
    Symbol s;
    const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
    s.name = name ? name : "";
    s.value = sym.st_value;
    s.size = sym.st_size;
    s.type = GELF_ST_TYPE(sym.st_info);
    s.bind = GELF_ST_BIND(sym.st_info);
    s.visibility = GELF_ST_VISIBILITY(sym.st_other);
    s.defined = sym.st_shndx != SHN_UNDEF;
    s.section = section_name(elf, shstrndx, sym.st_shndx);
    out.push_back(std::move(s));
  }
  return out;
}

// Reads `size` bytes at virtual address `addr` from the section that holds it.
std::vector<unsigned char> read_at(Elf* elf, std::uint64_t addr, std::uint64_t size) {
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type == SHT_NOBITS) continue;
    if (addr >= shdr.sh_addr && addr + size <= shdr.sh_addr + shdr.sh_size) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data || !data->d_buf) return {};
      const auto* p = static_cast<const unsigned char*>(data->d_buf) + (addr - shdr.sh_addr);
      return {p, p + size};
    }
  }
  return {};
}

std::vector<std::uint64_t> read_pointer_array(Elf* elf, std::uint64_t addr, std::uint64_t size) {
  std::vector<std::uint64_t> out;
  const auto bytes = read_at(elf, addr, size);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + i, 8);
    out.push_back(v);
  }
  return out;
}

// Where the dynamic section puts the initialiser and finaliser arrays, read
// once the whole file's sections are known.
struct InitialiserArrays {
  std::uint64_t init = 0, init_size = 0, fini = 0, fini_size = 0, preinit = 0, preinit_size = 0;
};

// The dynamic section's entries: needed libraries, names, paths, flags,
// initialisers.
void read_dynamic(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfFacts& f, InitialiserArrays& arrays) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  const std::size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
  for (std::size_t i = 0; data && i < count; ++i) {
    GElf_Dyn dyn;
    if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) continue;
    auto str = [&] {
      const char* s = elf_strptr(elf, shdr.sh_link, dyn.d_un.d_val);
      return std::string(s ? s : "");
    };
    switch (dyn.d_tag) {
      case DT_NEEDED:
        f.needed.push_back(str());
        break;
      case DT_SONAME:
        f.soname = str();
        break;
      case DT_RPATH:
        f.rpath = str();
        break;
      case DT_RUNPATH:
        f.runpath = str();
        break;
      case DT_TEXTREL:
        f.textrel = true;
        break;
      case DT_FLAGS:
        if (dyn.d_un.d_val & DF_TEXTREL) f.textrel = true;
        if (dyn.d_un.d_val & DF_STATIC_TLS) f.static_tls = true;
        if (dyn.d_un.d_val & DF_BIND_NOW) f.bind_now_flag = true;
        break;
      case DT_FLAGS_1:
        if (dyn.d_un.d_val & DF_1_NOW) f.now_flag_1 = true;
        break;
      case DT_BIND_NOW:
        f.bind_now_tag = true;
        break;
      case DT_INIT:
        f.init = dyn.d_un.d_ptr;
        break;
      case DT_FINI:
        f.fini = dyn.d_un.d_ptr;
        break;
      case DT_INIT_ARRAY:
        arrays.init = dyn.d_un.d_ptr;
        break;
      case DT_INIT_ARRAYSZ:
        arrays.init_size = dyn.d_un.d_val;
        break;
      case DT_FINI_ARRAY:
        arrays.fini = dyn.d_un.d_ptr;
        break;
      case DT_FINI_ARRAYSZ:
        arrays.fini_size = dyn.d_un.d_val;
        break;
      case DT_PREINIT_ARRAY:
        arrays.preinit = dyn.d_un.d_ptr;
        break;
      case DT_PREINIT_ARRAYSZ:
        arrays.preinit_size = dyn.d_un.d_val;
        break;
      default:
        break;
    }
  }
}

void read_version_needs(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, ElfFacts& f) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (!data) return;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < shdr.sh_info; ++i) {
    GElf_Verneed need;
    if (!gelf_getverneed(data, static_cast<int>(offset), &need)) return;
    const char* file = elf_strptr(elf, shdr.sh_link, need.vn_file);
    std::size_t aux_offset = offset + need.vn_aux;
    for (std::size_t k = 0; k < need.vn_cnt; ++k) {
      GElf_Vernaux aux;
      if (!gelf_getvernaux(data, static_cast<int>(aux_offset), &aux)) return;
      const char* version = elf_strptr(elf, shdr.sh_link, aux.vna_name);
      f.version_needs.push_back(std::string(file ? file : "?") + " " + (version ? version : "?"));
      aux_offset += aux.vna_next;
    }
    if (need.vn_next == 0) return;
    offset += need.vn_next;
  }
}

}  // namespace

ElfFacts read_elf(const std::filesystem::path& path) {
  ElfFile file(path);
  Elf* elf = file.elf;
  ElfFacts f;
  f.path = path;

  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf, &ehdr)) throw AuditError(path.string() + ": no ELF header");
  f.shared_object = ehdr.e_type == ET_DYN;
  f.x86_64 = ehdr.e_machine == EM_X86_64 && gelf_getclass(elf) == ELFCLASS64;

  std::size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);

  std::size_t phnum = 0;
  elf_getphdrnum(elf, &phnum);
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) continue;
    f.segments.push_back({ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz});
  }

  InitialiserArrays arrays;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) continue;
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    f.sections.push_back({name ? name : "", shdr.sh_addr, shdr.sh_size, shdr.sh_flags, shdr.sh_type});
    if (shdr.sh_type == SHT_DYNSYM) f.dynamic_symbols = read_symbols(elf, scn, shdr, shstrndx);
    if (shdr.sh_type == SHT_SYMTAB) f.symbols = read_symbols(elf, scn, shdr, shstrndx);
    if (shdr.sh_type == SHT_DYNAMIC) read_dynamic(elf, scn, shdr, f, arrays);
    if (shdr.sh_type == SHT_GNU_verneed) read_version_needs(elf, scn, shdr, f);
  }
  if (arrays.init) f.init_array = read_pointer_array(elf, arrays.init, arrays.init_size);
  if (arrays.fini) f.fini_array = read_pointer_array(elf, arrays.fini, arrays.fini_size);
  if (arrays.preinit) f.preinit_array = read_pointer_array(elf, arrays.preinit, arrays.preinit_size);
  return f;
}

std::vector<Symbol> ElfFacts::exports() const {
  std::vector<Symbol> out;
  for (const auto& s : dynamic_symbols)
    if (s.defined && (s.bind == STB_GLOBAL || s.bind == STB_WEAK || s.bind == STB_GNU_UNIQUE) &&
        (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED) && s.type != STT_SECTION && s.type != STT_FILE)
      out.push_back(s);
  return out;
}

std::vector<Symbol> ElfFacts::imports() const {
  std::vector<Symbol> out;
  for (const auto& s : dynamic_symbols)
    if (!s.defined && !s.name.empty()) out.push_back(s);
  return out;
}

bool ElfFacts::has_relro() const {
  for (const auto& seg : segments)
    if (seg.type == PT_GNU_RELRO) return true;
  return false;
}

bool ElfFacts::has_tls() const {
  if (static_tls) return true;
  for (const auto& seg : segments)
    if (seg.type == PT_TLS) return true;
  for (const auto* table : {&dynamic_symbols, &symbols})
    for (const auto& s : *table)
      if (s.type == STT_TLS) return true;
  for (const auto& sec : sections)
    if (sec.flags & SHF_TLS) return true;
  return false;
}

std::string ElfFacts::symbol_at(std::uint64_t address) const {
  const Symbol* best = nullptr;
  for (const auto* table : {&symbols, &dynamic_symbols})
    for (const auto& s : *table) {
      if (!s.defined || (s.type != STT_FUNC && s.type != STT_OBJECT)) continue;
      if (address == s.value || (address > s.value && address < s.value + s.size)) {
        if (!best || s.value > best->value) best = &s;
      }
    }
  return best ? best->name : "";
}

bool is_fused_multiply_add(const std::string& mnemonic) {
  static constexpr std::array<const char*, 6> prefixes = {"vfmadd",  "vfmsub",    "vfnmadd",
                                                          "vfnmsub", "vfmaddsub", "vfmsubadd"};
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return mnemonic.rfind(p, 0) == 0; });
}

std::vector<Instruction> fused_multiply_adds(const ElfFacts& facts) {
  ElfFile file(facts.path);
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK)
    throw AuditError("capstone: cannot open an x86-64 disassembler");
  std::unique_ptr<csh, void (*)(csh*)> guard(&handle, [](csh* h) { cs_close(h); });
  std::vector<Instruction> out;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || !(shdr.sh_flags & SHF_EXECINSTR) || shdr.sh_type == SHT_NOBITS) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf) continue;
    const auto* code = static_cast<const std::uint8_t*>(data->d_buf);
    std::size_t size = data->d_size;
    std::uint64_t address = shdr.sh_addr;
    cs_insn* insn = cs_malloc(handle);
    while (size > 0) {
      if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
        // Not an instruction (padding or data in code): step over one byte.
        ++code;
        --size;
        ++address;
        continue;
      }
      if (is_fused_multiply_add(insn->mnemonic))
        out.push_back({insn->address, insn->mnemonic, insn->op_str, facts.symbol_at(insn->address)});
    }
    cs_free(insn, 1);
  }
  return out;
}

bool is_toolchain_symbol(const std::string& name) {
  static constexpr std::array<const char*, 14> names = {"__dso_handle",
                                                        "completed.0",
                                                        "__TMC_END__",
                                                        "_GLOBAL_OFFSET_TABLE_",
                                                        "_DYNAMIC",
                                                        "frame_dummy",
                                                        "__do_global_dtors_aux",
                                                        "deregister_tm_clones",
                                                        "register_tm_clones",
                                                        "__frame_dummy_init_array_entry",
                                                        "__do_global_dtors_aux_fini_array_entry",
                                                        "_init",
                                                        "_fini",
                                                        "__FRAME_END__"};
  return std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; }) != names.end();
}

}  // namespace vorsa::audit
