#include "loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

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

// First bytes of every ELF file.
bool looks_like_elf(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// The host binds its two libraries before any module loads. The stand-in
// libraries sit beside this one, in the build tree and in the installed
// private folder alike; they are loaded from there by path, globally, so that
// a module's DT_NEEDED entries resolve to them by soname whether or not the
// program linked them itself.
void bind_host_libraries() {
  static const bool bound = [] {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&bind_host_libraries), &self) || !self.dli_fname) return false;
    const auto dir = std::filesystem::path(self.dli_fname).parent_path();
    for (const char* soname : {"libvemtra_common_foundation_core_util.so", "libqelvox.so"}) {
      const auto beside = dir / soname;
      const std::string name = std::filesystem::exists(beside) ? beside.string() : std::string(soname);
      if (!dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL)) return false;
    }
    return true;
  }();
  (void)bound;
}

}  // namespace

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

Declaration parse_declaration(std::vector<Call> calls, void* builder_handle, void* returned) {
  Declaration d;
  d.builder_handle = builder_handle;
  d.returned = returned;

  auto equation_for = [&](const Arg& handle) -> EquationDecl* {
    for (auto it = d.equations.rbegin(); it != d.equations.rend(); ++it)
      if (reinterpret_cast<std::uint64_t>(it->handle) == handle.value) return &*it;
    return nullptr;
  };
  auto group_slot_for = [&](int slot) -> GroupSlot& {
    for (auto& s : d.group_slots)
      if (s.slot == slot) return s;
    d.group_slots.push_back(GroupSlot{slot, std::nullopt, nullptr});
    return d.group_slots.back();
  };

  for (const Call& c : calls) {
    const auto& a = c.args;
    switch (c.op) {
      case Op::builder_add_group: d.group = reinterpret_cast<void*>(c.result.value_or(0)); break;
      case Op::group_set_zc_ranges:
        d.zero_crossings = ZeroCrossingLists{a[1].as_pointer(), a[2].value, a[3].as_pointer(), a[4].value};
        break;
      case Op::group_set_assert_info:
        d.assert_ranges = {static_cast<const source_range*>(a[1].as_pointer()), a[1].value ? a[2].value : 0};
        d.assert_records = {static_cast<const assert_record*>(a[3].as_pointer()), a[3].value ? a[4].value : 0};
        break;
      case Op::group_add_equation: {
        EquationDecl e;
        e.handle = reinterpret_cast<void*>(c.result.value_or(0));
        d.equations.push_back(std::move(e));
        break;
      }
      case Op::eqn_add_range:
        if (auto* e = equation_for(a[0])) {
          e->range_table = static_cast<const source_range*>(a[1].as_pointer());
          e->range_index = static_cast<int>(a[2].as_integer());
        }
        break;
      case Op::eqn_set_switched_linear:
        if (auto* e = equation_for(a[0])) e->linearity = static_cast<int>(a[1].as_integer());
        break;
      case Op::eqn_set_method:
        if (auto* e = equation_for(a[0]))
          e->methods.push_back({static_cast<int>(a[1].as_integer()), as_function<qel_callback_fn>(a[2].value)});
        break;
      case Op::eqn_set_param_method:
        if (auto* e = equation_for(a[0]))
          e->param_methods.push_back({static_cast<int>(a[1].as_integer()), as_function<qel_callback_fn>(a[2].value)});
        break;
      case Op::group_set_method_size: group_slot_for(static_cast<int>(a[1].as_integer())).size = static_cast<int>(a[2].as_integer()); break;
      case Op::group_set_method:
        group_slot_for(static_cast<int>(a[1].as_integer())).callback = as_function<qel_callback_fn>(a[2].value);
        break;
      case Op::group_set_setup_cleanup_fcn:
        d.setup = as_function<qel_setup_fn>(a[1].value);
        d.cleanup = as_function<qel_cleanup_fn>(a[2].value);
        break;
      case Op::eqn_get_parameter:
      case Op::calloc:
      case Op::free:
      case Op::is_finite: break;
    }
  }
  d.calls = std::move(calls);
  return d;
}

Module::Module(std::filesystem::path path, void* dl, qel_entry_fn* entry, std::uintptr_t base)
    : path_(std::move(path)), dl_(dl), entry_(entry), base_(base) {}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)), dl_(std::exchange(other.dl_, nullptr)), entry_(other.entry_), base_(other.base_) {}

Module::~Module() {
  if (dl_) dlclose(dl_);
}

Module Module::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw LoadError(path.string() + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw LoadError(path.string() + ": is a directory, not a module");
  if (!looks_like_elf(path)) throw LoadError(path.string() + ": not a shared library (no ELF header)");
  bind_host_libraries();
  // dlopen searches the library path for a bare name; a path with a slash is
  // opened as given.
  const std::string name = path.has_parent_path() ? path.string() : "./" + path.string();
  void* dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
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

qel_builder_fn* Module::builder() const {
  entry_record record{};
  entry_(&record);
  return record.builder;
}

Declaration Module::declare(void* builder_handle) const {
  qel_builder_fn* build = builder();
  if (!build) throw LoadError(path_.string() + ": kazFunction stored no builder");
  host().clear_calls();
  void* returned = build(builder_handle);
  return parse_declaration(host().calls(), builder_handle, returned);
}

Instance::Instance(const Declaration& declaration, void* parameter_handle)
    : cleanup_(declaration.cleanup),
      block_(declaration.setup ? static_cast<const double*>(declaration.setup(parameter_handle)) : nullptr) {}

Instance::Instance(const Declaration& declaration, const ParameterSet& parameters) : Instance(declaration, parameters.handle()) {}

Instance::~Instance() {
  if (cleanup_) cleanup_(const_cast<double*>(block_));
}

void Instance::call(qel_callback_fn* callback, std::span<const double> variables, std::span<const std::int32_t> integers,
                    void* out) const {
  const method_input input = lay_out_input(variables, integers, block_);
  callback(&input, out);
}

}  // namespace vorsa::host
