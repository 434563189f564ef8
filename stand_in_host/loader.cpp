#include "loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vorsa::host {

namespace {

template <typename F>
F* as_function(std::uint64_t value) {
  return reinterpret_cast<F*>(value);
}

std::optional<int> slot_of(const std::vector<SlotBinding>& bindings, int slot, qel_callback_fn** out) {
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
    if (it->slot == slot) {
      *out = it->callback;
      return slot;
    }
  return std::nullopt;
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "i386";
    case EM_ARM:
      return "arm";
    case EM_AARCH64:
      return "aarch64";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390";
    default:
      return "machine " + std::to_string(machine);
  }
}

std::string type_name(unsigned type) {
  switch (type) {
    case ET_REL:
      return "a relocatable object (ET_REL)";
    case ET_EXEC:
      return "an executable (ET_EXEC)";
    case ET_CORE:
      return "a core dump (ET_CORE)";
    default:
      return "ELF type " + std::to_string(type);
  }
}

// Checks, before dlopen sees the file, what would make loading it hang, end
// the process (SIGBUS from a mapping past the end of a cut-short file) or
// fail with a misleading message: the file is a readable regular file, an
// ELF64 little-endian x86-64 shared object (ET_DYN), and its program headers
// and loadable segments lie inside it.
void check_module_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) throw LoadError(p + ": no such file");
    if (e == ELOOP) throw LoadError(p + ": too many levels of symbolic links (a symlink loop?)");
    throw LoadError(p + ": cannot read it: " + std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) throw LoadError(p + ": is a directory, not a module");
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "not a regular file";
    throw LoadError(p + ": is " + what + ", not a regular file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw LoadError(p + ": cannot open it: " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Elf64_Ehdr h{};
  const ssize_t n = ::pread(fd, &h, sizeof h, 0);
  if (n < 0) throw LoadError(p + ": cannot read it: " + std::strerror(errno));
  if (n < 4 || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    throw LoadError(p + ": not a shared library (no ELF header)");
  auto cut = [&](std::uint64_t needed, const std::string& what) {
    return LoadError(p + ": cut short at byte " + std::to_string(size) + ": " + what + " end at byte " +
                     std::to_string(needed));
  };
  if (static_cast<std::size_t>(n) < sizeof h) throw cut(sizeof h, "its ELF header would");
  if (h.e_ident[EI_CLASS] != ELFCLASS64) throw LoadError(p + ": a 32-bit ELF file, not an ELF64 x86-64 shared library");
  if (h.e_ident[EI_DATA] != ELFDATA2LSB) throw LoadError(p + ": a big-endian ELF file, not an x86-64 shared library");
  if (h.e_machine != EM_X86_64) throw LoadError(p + ": built for " + machine_name(h.e_machine) + ", not x86-64");
  if (h.e_type != ET_DYN) throw LoadError(p + ": " + type_name(h.e_type) + ", not a shared library (ET_DYN)");
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Elf64_Phdr))
    throw LoadError(p + ": no usable program headers (count " + std::to_string(h.e_phnum) + ", entry size " +
                    std::to_string(h.e_phentsize) + ")");
  const std::uint64_t headers_end = h.e_phoff + std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr);
  if (h.e_phoff > size || headers_end > size) throw cut(headers_end, "its program headers would");
  std::vector<Elf64_Phdr> ph(h.e_phnum);
  const auto bytes = static_cast<ssize_t>(ph.size() * sizeof(Elf64_Phdr));
  if (::pread(fd, ph.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(h.e_phoff)) != bytes)
    throw LoadError(p + ": cannot read its program headers");
  for (std::size_t i = 0; i < ph.size(); ++i) {
    if (ph[i].p_type != PT_LOAD && ph[i].p_type != PT_DYNAMIC) continue;
    const std::uint64_t end = ph[i].p_offset + ph[i].p_filesz;
    if (end < ph[i].p_offset || end > size) throw cut(end, "its segment " + std::to_string(i) + " would");
  }
}

// The host binds its two libraries before any module loads. The stand-in
// libraries sit beside this one, in the build tree and in the installed
// private folder alike; they are loaded from there by path, globally, so that
// a module's DT_NEEDED entries resolve to them by soname whether or not the
// program linked them itself.
// A failure is kept and reported for every module: no module can load
// without them. Inside an FMU they are loaded in a link-map namespace of the
// FMU's own, where they are found by soname all the same and where the C
// library cannot make a library global: there they are loaded locally.
#ifdef VORSA_HOST_LIBRARIES_LOCAL
constexpr int host_library_mode = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int host_library_mode = RTLD_NOW | RTLD_GLOBAL;
#endif
void bind_host_libraries() {
  static const std::string failure = []() -> std::string {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&bind_host_libraries), &self) || !self.dli_fname)
      return "cannot find where the stand-in host is installed, to load its libraries";
    const auto dir = std::filesystem::path(self.dli_fname).parent_path();
    for (const char* soname : {"libvemtra_common_foundation_core_util.so", "libqelvox.so"}) {
      const auto beside = dir / soname;
      const std::string name = std::filesystem::exists(beside) ? beside.string() : std::string(soname);
      if (!dlopen(name.c_str(), host_library_mode)) {
        const char* why = dlerror();
        return "cannot load the host library " + name + ": " + (why ? why : "unknown reason");
      }
    }
    return {};
  }();
  if (!failure.empty()) throw LoadError(failure);
}

PhaseHook phase_hook = nullptr;

}  // namespace

void set_phase_hook(PhaseHook hook) { phase_hook = hook; }

// The phase this thread is in, so that a nested InPhase gives the outer one
// back when it ends.
static thread_local Phase current_phase = Phase::tool;

InPhase::InPhase(Phase phase) : outer_(current_phase) {
  current_phase = phase;
  if (phase_hook) phase_hook(phase);
}
InPhase::~InPhase() {
  current_phase = outer_;
  if (phase_hook) phase_hook(outer_);
}

qel_callback_fn* EquationDecl::method(int slot) const {
  qel_callback_fn* f = nullptr;
  slot_of(methods, slot, &f);
  return f;
}

qel_callback_fn* EquationDecl::param_method(int slot) const {
  qel_callback_fn* f = nullptr;
  slot_of(param_methods, slot, &f);
  return f;
}

const GroupSlot* Declaration::group_slot(int slot) const {
  for (const auto& s : group_slots)
    if (s.slot == slot) return &s;
  return nullptr;
}

void require_variable_index(std::int64_t index, std::string_view where) {
  if (index >= 0 && static_cast<std::size_t>(index) < max_declared_variables) return;
  throw LoadError(std::string(where) + " names variable " + std::to_string(index) +
                  ": a module may declare variables 0 to " + std::to_string(max_declared_variables - 1));
}

qel_callback_fn* Declaration::callback_at(int equation, int slot, bool param) const {
  if (equation < 0) {
    const GroupSlot* s = group_slot(slot);
    return s ? s->callback : nullptr;
  }
  if (static_cast<std::size_t>(equation) >= equations.size()) return nullptr;
  const EquationDecl& e = equations[static_cast<std::size_t>(equation)];
  return param ? e.param_method(slot) : e.method(slot);
}

method_input lay_out_input(std::span<const double> variables, std::span<const std::int32_t> integers,
                           const double* block) {
  static constexpr std::int32_t zero_mode[1] = {0};
  method_input input{};
  input.variables = variables.data();
  input.integers = integers.empty() ? zero_mode : integers.data();
  input.parameters = block;
  return input;
}

namespace {

// The equation a handle names: the latest with that handle, or nullptr.
EquationDecl* equation_for(Declaration& d, const Arg& handle) {
  for (auto it = d.equations.rbegin(); it != d.equations.rend(); ++it)
    if (reinterpret_cast<std::uint64_t>(it->handle) == handle.value) return &*it;
  return nullptr;
}

// The group slot `slot`, added when the builder first names it.
GroupSlot& group_slot_for(Declaration& d, int slot) {
  for (auto& s : d.group_slots)
    if (s.slot == slot) return s;
  d.group_slots.push_back(GroupSlot{slot, std::nullopt, nullptr});
  return d.group_slots.back();
}

// What one builder call declares, added to `d`.
void declare(Declaration& d, const Call& c) {
  const auto& a = c.args;
  switch (c.op) {
    case Op::builder_add_group:
      d.group = reinterpret_cast<void*>(c.result.value_or(0));
      break;
    case Op::group_set_zc_ranges:
      d.zero_crossings = ZeroCrossingLists{a[1].as_pointer(), a[2].value, a[3].as_pointer(), a[4].value};
      break;
    case Op::group_set_assert_info:
      if (a[2].value > max_declared_assertions || a[4].value > max_declared_assertions)
        throw LoadError("the module declares " + std::to_string(std::max(a[2].value, a[4].value)) +
                        " assertion ranges or records; at most " + std::to_string(max_declared_assertions) +
                        " are accepted");
      d.assert_ranges = {static_cast<const source_range*>(a[1].as_pointer()), a[1].value ? a[2].value : 0};
      d.assert_records = {static_cast<const assert_record*>(a[3].as_pointer()), a[3].value ? a[4].value : 0};
      break;
    case Op::group_add_equation: {
      if (d.equations.size() == max_declared_equations)
        throw LoadError("the module declares more than " + std::to_string(max_declared_equations) + " equations");
      EquationDecl e;
      e.handle = reinterpret_cast<void*>(c.result.value_or(0));
      d.equations.push_back(std::move(e));
      break;
    }
    case Op::eqn_add_range:
      if (auto* e = equation_for(d, a[0])) {
        e->range_table = static_cast<const source_range*>(a[1].as_pointer());
        e->range_index = static_cast<int>(a[2].as_integer());
      }
      break;
    case Op::eqn_set_switched_linear:
      if (auto* e = equation_for(d, a[0])) e->linearity = static_cast<int>(a[1].as_integer());
      break;
    case Op::eqn_set_method:
      if (auto* e = equation_for(d, a[0]))
        e->methods.push_back({static_cast<int>(a[1].as_integer()), as_function<qel_callback_fn>(a[2].value)});
      break;
    case Op::eqn_set_param_method:
      if (auto* e = equation_for(d, a[0]))
        e->param_methods.push_back({static_cast<int>(a[1].as_integer()), as_function<qel_callback_fn>(a[2].value)});
      break;
    case Op::group_set_method_size:
      group_slot_for(d, static_cast<int>(a[1].as_integer())).size = static_cast<int>(a[2].as_integer());
      break;
    case Op::group_set_method:
      group_slot_for(d, static_cast<int>(a[1].as_integer())).callback = as_function<qel_callback_fn>(a[2].value);
      break;
    case Op::group_set_setup_cleanup_fcn:
      d.setup = as_function<qel_setup_fn>(a[1].value);
      d.cleanup = as_function<qel_cleanup_fn>(a[2].value);
      break;
    case Op::eqn_get_parameter:
    case Op::calloc:
    case Op::free:
    case Op::is_finite:
      break;
  }
}

}  // namespace

Declaration parse_declaration(std::vector<Call> calls, void* builder_handle, void* returned) {
  if (calls.size() > max_builder_calls)
    throw LoadError("the builder made " + std::to_string(calls.size()) + " declaration calls; at most " +
                    std::to_string(max_builder_calls) + " are accepted");
  Declaration d;
  d.builder_handle = builder_handle;
  d.returned = returned;
  for (const Call& c : calls) declare(d, c);
  d.calls = std::move(calls);
  return d;
}

Module::Module(std::filesystem::path path, void* dl, qel_entry_fn* entry, std::uintptr_t base)
    : path_(std::move(path)), dl_(dl), entry_(entry), base_(base) {}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)), dl_(std::exchange(other.dl_, nullptr)), entry_(other.entry_), base_(other.base_) {}

Module::~Module() {
  if (!dl_) return;
  const InPhase unloading(Phase::loading);
  dlclose(dl_);
}

Module Module::open(const std::filesystem::path& path) {
  check_module_file(path);
  bind_host_libraries();
  // dlopen searches the library path for a bare name; a path with a slash is
  // opened as given.
  const std::string name = path.has_parent_path() ? path.string() : "./" + path.string();
  void* dl = nullptr;
  {
    const InPhase loading(Phase::loading);
    dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!dl) {
    const char* why = dlerror();
    throw LoadError(path.string() + ": cannot be loaded as a shared library: " + (why ? why : "unknown error"));
  }
  dlerror();
  void* sym = dlsym(dl, "kazFunction");
  if (!sym) {
    dlclose(dl);
    throw LoadError(path.string() + ": no kazFunction: not a module for this host");
  }
  Dl_info info{};
  std::uintptr_t base = 0;
  if (dladdr(sym, &info) && info.dli_fbase) base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return Module(path, dl, reinterpret_cast<qel_entry_fn*>(sym), base);
}

qel_builder_fn* EntryRecord::builder() const {
  qel_builder_fn* build = nullptr;
  std::memcpy(&build, bytes.data() + builder_begin, sizeof build);
  return build;
}

std::vector<std::size_t> EntryRecord::written_outside_builder() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size; ++i)
    if ((i < builder_begin || i >= builder_end) && bytes[i] != fill) out.push_back(i);
  return out;
}

// Room past the record's three slots, so that an entry point that writes
// beyond them writes into memory of the record, not into the caller's frame.
EntryRecord Module::run_entry(unsigned char fill) const {
  EntryRecord record;
  record.fill = fill;
  record.bytes.fill(fill);
  const InPhase in_entry(Phase::entry);
  entry_(record.bytes.data());
  return record;
}

qel_builder_fn* Module::builder() const { return run_entry().builder(); }

Declaration Module::declare(void* builder_handle) const {
  qel_builder_fn* build = builder();
  if (!build) throw LoadError(path_.string() + ": kazFunction stored no builder");
  host().clear_calls();
  void* returned = nullptr;
  {
    const InPhase in_builder(Phase::builder);
    returned = build(builder_handle);
  }
  return parse_declaration(host().calls(), builder_handle, returned);
}

Instance::Instance(const Declaration& declaration, void* parameter_handle)
    : cleanup_(declaration.cleanup), block_(nullptr) {
  if (!declaration.setup) return;
  const InPhase in_setup(Phase::setup);
  block_ = static_cast<const double*>(declaration.setup(parameter_handle));
}

Instance::Instance(const Declaration& declaration, const ParameterSet& parameters)
    : Instance(declaration, parameters.handle()) {}

Instance::~Instance() {
  if (!cleanup_) return;
  const InPhase in_cleanup(Phase::cleanup);
  cleanup_(const_cast<double*>(block_));
}

void Instance::call(qel_callback_fn* callback, std::span<const double> variables,
                    std::span<const std::int32_t> integers, void* out) const {
  const method_input input = lay_out_input(variables, integers, block_);
  const InPhase in_callback(Phase::callback);
  callback(&input, out);
}

}  // namespace vorsa::host
