// Facts about a shared library read from the file itself with libelf, and
// its code disassembled with Capstone: what it needs, what it exports, how it
// initialises, where it can write, and which instructions it contains.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorsa::audit {

class AuditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0;  // address relative to the load base
  std::uint64_t size = 0;
  unsigned char type = 0;        // STT_*
  unsigned char bind = 0;        // STB_*
  unsigned char visibility = 0;  // STV_*
  bool defined = false;
  std::string section;  // name of the section it is defined in
};

struct Segment {
  std::uint32_t type = 0;   // PT_*
  std::uint32_t flags = 0;  // PF_*
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
};

struct Section {
  std::string name;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint64_t flags = 0;  // SHF_*
  std::uint32_t type = 0;
};

struct Instruction {
  std::uint64_t address = 0;
  std::string mnemonic;
  std::string operands;
  std::string function;  // the symbol it lies in, when known
};

struct ElfFacts {
  std::filesystem::path path;
  bool shared_object = false;  // ET_DYN
  bool x86_64 = false;
  std::optional<std::string> soname;
  std::vector<std::string> needed;  // DT_NEEDED, in order
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
  bool textrel = false;     // DT_TEXTREL or DF_TEXTREL
  bool static_tls = false;  // DF_STATIC_TLS
  // Immediate binding: DT_BIND_NOW, DF_BIND_NOW in DT_FLAGS or DF_1_NOW in
  // DT_FLAGS_1, each as the linker writes it for -z now.
  bool bind_now_tag = false;
  bool bind_now_flag = false;
  bool now_flag_1 = false;
  std::vector<Segment> segments;
  std::vector<Section> sections;
  std::vector<Symbol> dynamic_symbols;    // .dynsym, the null entry left out
  std::vector<Symbol> symbols;            // .symtab when present
  std::optional<std::uint64_t> init;      // DT_INIT
  std::optional<std::uint64_t> fini;      // DT_FINI
  std::vector<std::uint64_t> init_array;  // entries of DT_INIT_ARRAY
  std::vector<std::uint64_t> fini_array;
  std::vector<std::uint64_t> preinit_array;
  // The symbol versions the file needs (.gnu.version_r), each as
  // "libc.so.6 GLIBC_2.29".
  std::vector<std::string> version_needs;

  // Defined dynamic symbols other code can bind to (global or weak, default
  // or protected visibility).
  std::vector<Symbol> exports() const;
  // Dynamic symbols the file needs from elsewhere.
  std::vector<Symbol> imports() const;
  bool has_tls() const;    // a PT_TLS segment, a TLS symbol or DF_STATIC_TLS
  bool has_relro() const;  // a PT_GNU_RELRO segment
  // The name of the function or object containing `address`, or "".
  std::string symbol_at(std::uint64_t address) const;
};

ElfFacts read_elf(const std::filesystem::path& path);

// Every instruction in the executable sections whose mnemonic is a fused
// multiply-add (FMA3 or FMA4, scalar or packed).
std::vector<Instruction> fused_multiply_adds(const ElfFacts& facts);

bool is_fused_multiply_add(const std::string& mnemonic);

// Symbols the platform's start-up objects (crti/crtbegin/crtend/crtn) put in
// every shared library; not the module's own.
bool is_toolchain_symbol(const std::string& name);

}  // namespace vorsa::audit
