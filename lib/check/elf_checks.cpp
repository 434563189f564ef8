// Checks on the file itself, read with libelf and disassembled with Capstone.
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include "check_list.h"
#include "elf_facts.h"

namespace vorsa::check {

namespace {

// The host binds these libraries and nothing else.
const std::set<std::string>& expected_needed() {
  // The set is built once, on the first call. It iterates in sorted order, so needed_libraries()
  // reports missing names alphabetically: with libm.so.6 and libqelvox.so both absent, the
  // headline names libm.so.6.
  static const std::set<std::string> names = {"libqelvox.so", "libvemtra_common_foundation_core_util.so", "libm.so.6",
                                              "libc.so.6"};
  return names;
}

// A host name is accepted whatever its binding, but a start-up name only as a weak reference. A
// strong reference to __cxa_finalize is therefore reported, since the loader would have to resolve
// it for the module to load.
bool allowed_import(const audit::Symbol& s) {
  static const std::set<std::string> host = {"qel_builder_add_group",
                                             "qel_eqn_group_set_zc_ranges",
                                             "qel_eqn_group_set_assert_info",
                                             "qel_eqn_group_add_equation",
                                             "qel_eqn_add_range",
                                             "qel_eqn_set_switched_linear",
                                             "qel_eqn_set_method",
                                             "qel_eqn_set_param_method",
                                             "qel_eqn_group_set_method_size",
                                             "qel_eqn_group_set_method",
                                             "qel_eqn_group_set_setup_cleanup_fcn",
                                             "qel_eqn_get_parameter",
                                             "tox_calloc",
                                             "tox_free",
                                             "tox_is_finite",
                                             "pow"};
  // Weak references the start-up objects make in every shared library.
  static const std::set<std::string> toolchain = {"__cxa_finalize", "__gmon_start__", "_ITM_deregisterTMCloneTable",
                                                  "_ITM_registerTMCloneTable"};
  return host.contains(s.name) || (s.bind == STB_WEAK && toolchain.contains(s.name));
}

// Words for the symbol type in the report of single_export(). Types without a case of their own,
// such as STT_NOTYPE, come out as plain "symbol".
std::string symbol_kind(const audit::Symbol& s) {
  switch (s.type) {
    case STT_FUNC:
      return "function";
    case STT_OBJECT:
      return "object";
    case STT_TLS:
      return "thread-local object";
    case STT_GNU_IFUNC:
      return "indirect function";
    default:
      return "symbol";
  }
}

// Sorts the exports into the one wanted entry and the rest, then reports by what was found. Both
// name and type must match: a data object called kazFunction lands in `extra`, so the report shows
// it with its kind and section instead of claiming that nothing is exported.
Outcome single_export(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  const auto exports = facts.exports();
  std::vector<std::string> extra;
  bool entry = false;
  for (const auto& s : exports) {
    if (s.name == "kazFunction" && s.type == STT_FUNC)
      entry = true;
    else
      extra.push_back(fmt::format("{} ({}, {})", s.name, symbol_kind(s), s.section));
  }
  // The order of these tests picks the message. With nothing exported there is no list to show;
  // with only wrong symbols the missing entry is the headline; extra symbols beside a good entry
  // come last. The calls to extra.front() need the vector to be non-empty.
  if (!entry && extra.empty()) return Outcome::failed("exports nothing: no kazFunction function");
  if (!entry) return Outcome::failed("no kazFunction function among the exports", extra);
  if (!extra.empty()) return Outcome::failed(fmt::format("exports {} besides kazFunction", extra.front()), extra);
  return Outcome::passed("kazFunction is the only export");
}

// Compares the library list with expected_needed() in both directions, then looks for repeats. The
// problems are gathered before the verdict, so one run shows them together in the details while
// the reason names the first.
Outcome needed_libraries(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  // A set for lookups, and for the repeat test further down, as it drops duplicates that
  // facts.needed still holds.
  const std::set<std::string> have(facts.needed.begin(), facts.needed.end());
  std::vector<std::string> problems;
  for (const auto& n : expected_needed())
    if (!have.contains(n)) problems.push_back("missing " + n);
  // Walks the file's own list rather than the set, so problems appear in DT_NEEDED order.
  for (const auto& n : facts.needed)
    if (!expected_needed().contains(n)) problems.push_back("unexpected " + n);
  // Five entries with libc.so.6 twice leave four in the set, so the sizes differ although no name
  // is missing or unexpected.
  if (facts.needed.size() != have.size()) problems.push_back("a library is named twice");
  if (!problems.empty()) return Outcome::failed(fmt::format("DT_NEEDED: {}", problems.front()), problems);
  return Outcome::passed("DT_NEEDED is libqelvox.so, libvemtra_common_foundation_core_util.so, libm.so.6, libc.so.6");
}

// Filters the undefined symbols through allowed_import(). The "(weak)" mark tells the maintainer
// that the loader would tolerate the symbol being absent, yet it still breaks the rule.
Outcome imports(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  std::vector<std::string> extra;
  for (const auto& s : facts.imports())
    if (!allowed_import(s)) extra.push_back(s.name + (s.bind == STB_WEAK ? " (weak)" : ""));
  if (!extra.empty())
    return Outcome::failed(fmt::format("imports {}, which is no host operation nor pow", extra.front()), extra);
  return Outcome::passed(fmt::format("{} imports, all host operations, pow or the start-up objects' weak references",
                                     facts.imports().size()));
}

// Text relocations make the loader write into code pages, which then can't be shared between
// processes and must be writable for a time.
Outcome no_textrel(const CheckContext& c) {
  if (audit::read_elf(c.module).textrel) return Outcome::failed("the dynamic section has DT_TEXTREL (or DF_TEXTREL)");
  return Outcome::passed("no text relocations");
}

// has_tls() alone decides the verdict. The loops after it only gather evidence for the report, so
// a new kind of evidence added here does not change what passes.
Outcome no_tls(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  if (!facts.has_tls()) return Outcome::passed("no thread-local storage");
  std::vector<std::string> found;
  for (const auto& seg : facts.segments)
    if (seg.type == PT_TLS) found.push_back("a PT_TLS segment");
  if (facts.static_tls) found.push_back("DF_STATIC_TLS");
  // Both tables are searched because local symbols are normally found only in the full one. A
  // symbol present in both is listed twice in the details.
  for (const auto* table : {&facts.dynamic_symbols, &facts.symbols})
    for (const auto& s : *table)
      if (s.type == STT_TLS) found.push_back("thread-local symbol " + s.name);
  for (const auto& sec : facts.sections)
    if (sec.flags & SHF_TLS) found.push_back("TLS section " + sec.name);
  // The fallback word keeps front() from being called on an empty vector when has_tls() is true
  // but no loop found a trace.
  return Outcome::failed("thread-local storage: " + (found.empty() ? std::string("present") : found.front()), found);
}

// Either tag would add directories to the loader's library search. DT_RPATH is tested first, so a
// file with both is reported for that one alone.
Outcome no_rpath(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  if (facts.rpath) return Outcome::failed("DT_RPATH is \"" + *facts.rpath + "\"");
  if (facts.runpath) return Outcome::failed("DT_RUNPATH is \"" + *facts.runpath + "\"");
  return Outcome::passed("neither DT_RPATH nor DT_RUNPATH");
}

// The loader binds every symbol at load time when any of the three markers is
// there; RELRO then makes the relocated GOT read-only. Without both a module's
// GOT stays writable and its first calls go through the lazy resolver.
Outcome bind_now(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  // One marker is enough to pass; the list is kept so that the pass message can say which were
  // found, for instance "DT_BIND_NOW, DF_1_NOW and PT_GNU_RELRO".
  std::vector<std::string> have;
  if (facts.bind_now_tag) have.push_back("DT_BIND_NOW");
  if (facts.bind_now_flag) have.push_back("DF_BIND_NOW");
  if (facts.now_flag_1) have.push_back("DF_1_NOW");
  const bool relro = facts.has_relro();
  // Tested before the single failures, so that a file lacking both is told so at once instead of
  // after fixing the first.
  if (have.empty() && !relro)
    return Outcome::failed("neither immediate binding (DT_BIND_NOW, DF_BIND_NOW, DF_1_NOW) nor PT_GNU_RELRO");
  if (have.empty()) return Outcome::failed("no immediate binding: none of DT_BIND_NOW, DF_BIND_NOW, DF_1_NOW");
  if (!relro) return Outcome::failed("no PT_GNU_RELRO segment");
  return Outcome::passed(fmt::format("{} and PT_GNU_RELRO", fmt::join(have, ", ")));
}

Outcome no_initialisers(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  // Entries are judged by symbol name, which needs the full symbol table. A stripped file has
  // none, and its arrays are judged by length instead.
  const bool named = !facts.symbols.empty();
  std::vector<std::string> own;
  auto judge = [&](const std::string& what, std::uint64_t address) {
    // In a file with symbols, an address without a name is not excused: it is reported as "no
    // symbol", because nothing shows that it comes from the start-up objects.
    const std::string name = facts.symbol_at(address);
    if (named && !name.empty() && audit::is_toolchain_symbol(name)) return;
    if (!named) return;  // judged by count below
    own.push_back(fmt::format("{} = {:#x} ({})", what, address, name.empty() ? "no symbol" : name));
  };
  // Preinit entries skip judge() and are reported whatever their address or symbol.
  for (std::size_t i = 0; i < facts.preinit_array.size(); ++i)
    own.push_back(fmt::format("DT_PREINIT_ARRAY[{}] = {:#x}", i, facts.preinit_array[i]));
  for (std::size_t i = 0; i < facts.init_array.size(); ++i)
    judge(fmt::format("DT_INIT_ARRAY[{}]", i), facts.init_array[i]);
  for (std::size_t i = 0; i < facts.fini_array.size(); ++i)
    judge(fmt::format("DT_FINI_ARRAY[{}]", i), facts.fini_array[i]);
  if (facts.init) judge("DT_INIT", *facts.init);
  if (facts.fini) judge("DT_FINI", *facts.fini);
  // Two DT_INIT_ARRAY entries in a stripped file are reported as "2 DT_INIT_ARRAY entries"; a
  // single one passes.
  if (!named) {
    // Without a symbol table: the start-up objects add one entry to each array.
    if (facts.init_array.size() > 1) own.push_back(fmt::format("{} DT_INIT_ARRAY entries", facts.init_array.size()));
    if (facts.fini_array.size() > 1) own.push_back(fmt::format("{} DT_FINI_ARRAY entries", facts.fini_array.size()));
  }
  if (!own.empty()) return Outcome::failed("an initialiser of the module's own: " + own.front(), own);
  // DT_INIT and DT_FINI count as one entry each beside the arrays, so one array entry plus DT_INIT
  // is shown as 2 init entries.
  return Outcome::passed(fmt::format("{} init and {} fini entries, all from the start-up objects",
                                     facts.init_array.size() + (facts.init ? 1 : 0),
                                     facts.fini_array.size() + (facts.fini ? 1 : 0)));
}

// A fused multiply-add rounds once where a separate multiply and add round twice, so the last bits
// of a result can differ. The details list each finding with its address and function, "?"
// standing for code without a function name.
Outcome no_fma(const CheckContext& c) {
  const auto facts = audit::read_elf(c.module);
  const auto found = audit::fused_multiply_adds(facts);
  if (found.empty()) return Outcome::passed("no fused multiply-add instruction in the code");
  std::vector<std::string> lines;
  for (const auto& i : found)
    lines.push_back(
        fmt::format("{:#x} {} {} {}", i.address, i.function.empty() ? "?" : i.function, i.mnemonic, i.operands));
  return Outcome::failed(fmt::format("{} fused multiply-add instruction(s), first {} at {:#x} in {}", found.size(),
                                     found.front().mnemonic, found.front().address,
                                     found.front().function.empty() ? "?" : found.front().function),
                         lines);
}

// Why the file cannot be read as the rules need, or nothing: every rule reads
// the section headers (libelf finds the dynamic section, the symbol tables
// and the code through them), so a file without them, or cut short before
// them or before a section's bytes, would pass having read nothing.
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  // Opened at the end so that tellg() gives the file size, against which the later offsets are
  // measured. The seek back to 0 is needed before the header can be read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open the file";
  const auto size = static_cast<std::uint64_t>(in.tellg());
  Elf64_Ehdr h{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h))
    return fmt::format("cut short at byte {}: no whole ELF header", size);
  if (h.e_shoff == 0 || h.e_shnum == 0)
    return std::string("the file has no section headers: nothing to read the rule from");
  // The table is read below straight into an array of Elf64_Shdr, which is only right when the
  // file's entries have that very size.
  if (h.e_shentsize != sizeof(Elf64_Shdr))
    return fmt::format("section header entries of {} bytes, not {}", h.e_shentsize, sizeof(Elf64_Shdr));
  // With e_shoff 1000 and 10 headers of 64 bytes the table ends at byte 1640, so a file of 1600
  // bytes is cut short.
  const std::uint64_t end = h.e_shoff + std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr);
  // The offset is compared by itself first: a huge e_shoff could wrap the sum round to a small
  // `end` that seems to fit.
  if (h.e_shoff > size || end > size)
    return fmt::format("cut short at byte {}: the section headers end at byte {}", size, end);
  // Allocated only once the table is known to fit in the file, so a damaged count can't ask for
  // more than the file holds.
  std::vector<Elf64_Shdr> sections(h.e_shnum);
  in.seekg(static_cast<std::streamoff>(h.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return std::string("cannot read the section headers");
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& sh = sections[i];
    // SHT_NOBITS sections such as .bss have a size but no bytes in the file, so their end may lie
    // past it in a sound module. SHT_NULL entries describe no section.
    if (sh.sh_type == SHT_NOBITS || sh.sh_type == SHT_NULL) continue;
    if (sh.sh_offset > size || sh.sh_offset + sh.sh_size > size)
      return fmt::format("cut short at byte {}: section {} ends at byte {}", size, i, sh.sh_offset + sh.sh_size);
  }
  return std::nullopt;
}

}  // namespace

void add_elf_checks(std::vector<Check>& out) {
  // Remembers where this group starts, so that the loop at the end wraps only the checks added
  // here and leaves those already in `out` alone.
  const std::size_t first = out.size();
  out.push_back({"elf.single-export", "kazFunction is the module's only exported symbol.", single_export});
  out.push_back(
      {"elf.needed",
       "DT_NEEDED names exactly libqelvox.so, libvemtra_common_foundation_core_util.so, libm.so.6 and libc.so.6.",
       needed_libraries});
  out.push_back(
      {"elf.imports",
       "Every undefined dynamic symbol is a host operation, pow, or a weak reference of the start-up objects.",
       imports});
  out.push_back({"elf.no-textrel", "The dynamic section has no DT_TEXTREL and no DF_TEXTREL.", no_textrel});
  out.push_back({"elf.no-tls", "No PT_TLS segment, TLS section, thread-local symbol or DF_STATIC_TLS.", no_tls});
  out.push_back({"elf.no-rpath", "The dynamic section has neither DT_RPATH nor DT_RUNPATH.", no_rpath});
  out.push_back({"elf.bind-now", "Immediate binding (DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW) and a PT_GNU_RELRO segment.",
                 bind_now});
  out.push_back({"elf.no-initialisers",
                 "Every init, fini and preinit entry belongs to the toolchain's start-up objects, none to the module.",
                 no_initialisers});
  out.push_back(
      {"elf.no-fma", "The executable sections, disassembled, hold no fused multiply-add instruction.", no_fma});
  // Every file rule fails, with the reason, on a file it cannot read whole.
  for (std::size_t i = first; i < out.size(); ++i)
    out[i].run = [rule = std::move(out[i].run)](const CheckContext& c) {
      // Runs before the rule in each wrapped check, so the rules themselves can assume that the
      // section headers were there to read. The file is examined anew for each check, as each may
      // run in its own child.
      if (const auto why = unreadable(c.module)) return Outcome::failed(*why);
      return rule(c);
    };
}

}  // namespace vorsa::check
