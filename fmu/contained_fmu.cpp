#include "contained_fmu.h"

#include <fcntl.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "contain.h"
#include "fp_control.h"
#include "loader.h"

extern "C" char** environ;
extern "C" void vorsa_fmu_bind(const char* binary);

namespace vorsa::fmu {

namespace {

// ---- the channel: a memory file both processes map

// Bytes each way: a request or a reply longer than this is refused.
constexpr std::size_t room = std::size_t{1} << 20;
constexpr std::size_t header_room = 4096;
constexpr std::size_t channel_bytes = header_room + 2 * room;
// The most values one array of a call may have (an importer's sizes past
// this are refused before anything is sent).
constexpr std::size_t max_values = (room - 4096) / 8 / 2;

struct Header {
  // The parent's last request and the child's last reply, by sequence
  // number; both are futex words. The waiting flags say who sleeps.
  alignas(64) std::atomic<std::uint32_t> request{0};
  std::atomic<std::uint32_t> child_waiting{0};
  std::atomic<std::uint32_t> request_bytes{0};
  alignas(64) std::atomic<std::uint32_t> reply{0};
  std::atomic<std::uint32_t> parent_waiting{0};
  std::atomic<std::uint32_t> reply_bytes{0};
  // The child's calls into the module: (reports << 4) | (inside << 3) |
  // phase, written by the stand-in host's phase hook on every entry and
  // return; the parent times a word that stays the same.
  alignas(64) std::atomic<std::uint64_t> module_call{0};
};
static_assert(sizeof(Header) <= header_room);
constexpr std::uint64_t inside_bit = 8;

unsigned char* request_area(void* base) { return static_cast<unsigned char*>(base) + header_room; }
unsigned char* reply_area(void* base) { return static_cast<unsigned char*>(base) + header_room + room; }

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout = nullptr) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// How long either side spins on the other before it sleeps: a Model
// Exchange call's round trip takes a microsecond or two, a long step far
// more, which the spin then costs little of.
constexpr std::chrono::microseconds spin_time{50};

// Spins until `done()` or spin_time has passed; whether `done()`.
template <class Done>
bool spin(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

enum class Op : std::uint32_t {
  fail = 1,
  enter_initialization,
  exit_initialization,
  enter_event_mode,
  enter_continuous_time_mode,
  enter_step_mode,
  terminate,
  reset,
  get,
  set,
  set_time,
  set_states,
  get_states,
  get_derivatives,
  get_event_indicators,
  get_nominals,
  update_discrete_states,
  completed_integrator_step,
  do_step,
  directional_derivative,
  save_state,
  restore_state,
};
constexpr std::uint32_t last_op = static_cast<std::uint32_t>(Op::restore_state);

// The FMI function a call serves, for the messages.
const char* function_of(Op op) {
  switch (op) {
    case Op::fail:
      return "reporting an error";
    case Op::enter_initialization:
      return "EnterInitializationMode";
    case Op::exit_initialization:
      return "ExitInitializationMode";
    case Op::enter_event_mode:
      return "EnterEventMode";
    case Op::enter_continuous_time_mode:
      return "EnterContinuousTimeMode";
    case Op::enter_step_mode:
      return "EnterStepMode";
    case Op::terminate:
      return "Terminate";
    case Op::reset:
      return "Reset";
    case Op::get:
      return "getting values";
    case Op::set:
      return "setting values";
    case Op::set_time:
      return "SetTime";
    case Op::set_states:
      return "SetContinuousStates";
    case Op::get_states:
      return "GetContinuousStates";
    case Op::get_derivatives:
      return "GetContinuousStateDerivatives";
    case Op::get_event_indicators:
      return "GetEventIndicators";
    case Op::get_nominals:
      return "GetNominalsOfContinuousStates";
    case Op::update_discrete_states:
      return "UpdateDiscreteStates";
    case Op::completed_integrator_step:
      return "CompletedIntegratorStep";
    case Op::do_step:
      return "DoStep";
    case Op::directional_derivative:
      return "GetDirectionalDerivative";
    case Op::save_state:
      return "GetFMUState";
    case Op::restore_state:
      return "SetFMUState";
  }
  return "?";
}

// A message the child's bytes do not make: the module wrote into the channel.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fields written one after another: numbers as their bytes, arrays as a
// null flag, a count and the elements.
struct Out {
  std::string bytes;
  void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void text(std::string_view s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  template <class T>
  void array(std::span<T> s) {
    u32(s.data() ? 0 : 1);
    u64(s.size());
    if (s.data()) raw(s.data(), s.size() * sizeof(T));
  }
};

struct In {
  const unsigned char* p = nullptr;
  std::size_t size = 0, at = 0;
  const unsigned char* take(std::size_t n) {
    if (n > size - at) throw Malformed("a message runs past its end");
    const auto* q = p + at;
    at += n;
    return q;
  }
  std::uint32_t u32() {
    std::uint32_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  double f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::string text() {
    const auto n = u64();
    if (n > size - at) throw Malformed("a text runs past its message");
    const auto* q = take(static_cast<std::size_t>(n));
    return {reinterpret_cast<const char*>(q), static_cast<std::size_t>(n)};
  }
  // An array as Out::array wrote it: its elements (none when null), its
  // size and whether it was null.
  template <class T>
  std::vector<T> array(bool& null, std::size_t& n) {
    null = u32() != 0;
    const auto count = u64();
    if (count > max_values) throw Malformed("an array is longer than a call carries");
    n = static_cast<std::size_t>(count);
    std::vector<T> v;
    if (!null) {
      v.resize(n);
      if (n) std::memcpy(v.data(), take(n * sizeof(T)), n * sizeof(T));
    }
    return v;
  }
  void finish() const {
    if (at != size) throw Malformed("a message has bytes past its end");
  }
};

// ---- the child's side

Header* served = nullptr;          // the channel, in the child
std::uint64_t module_reports = 0;  // the phase hook's count (the serving thread's)

void on_phase(host::Phase phase) {
  Header* h = served;
  if (!h) return;
  const std::uint64_t inside = phase == host::Phase::tool ? 0 : inside_bit;
  h->module_call.store((++module_reports << 4) | inside | static_cast<std::uint64_t>(phase), std::memory_order_release);
}

struct LogEntry {
  FmiStatus status;
  bool events;
  std::string message;
};

}  // namespace

// ---- the parent's side

struct ContainedFmu::Child {
  pid_t pid = -1;
  int pidfd = -1;    // of the child, readable once it ended (-1: the kernel has none)
  int wake = -1;     // the eventfd the child signals a reply on
  int alive_w = -1;  // the write end of the pipe whose end tells the child this process is gone
  void* base = nullptr;
  Header* header = nullptr;
  std::uint32_t sequence = 0;  // of the last request
  std::chrono::milliseconds limit{contain::default_time_limit};
  Out out;
  std::vector<unsigned char> reply;
  bool reaped = false;

  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
      }
    }
    for (const int fd : {pidfd, wake, alive_w})
      if (fd >= 0) ::close(fd);
    if (base) ::munmap(base, channel_bytes);
  }
};

namespace {

// The child's ending, once its pidfd (or waitid) says it ended: reaped here
// when it can be. Fills `r` and returns true when the status was there.
bool collect(ContainedFmu::Child& c, contain::RunResult& r) {
  // What the module left in the child's group, while the child's pid (its
  // group's number) is still taken.
  ::kill(-c.pid, SIGKILL);
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  c.reaped = true;
  if (rc < 0) return false;
  if (info.si_code == CLD_EXITED) {
    r.ending = contain::Ending::exited;
    r.exit_status = info.si_status;
  } else {
    r.ending = contain::Ending::crashed;
    r.signal = info.si_status;
  }
  return true;
}

bool ended(const ContainedFmu::Child& c, const pollfd* pid_poll) {
  if (c.pidfd >= 0) return pid_poll && (pid_poll->revents & (POLLIN | POLLHUP | POLLERR));
  siginfo_t info{};
  const int rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return (rc < 0 && errno == ECHILD) || (rc == 0 && info.si_pid != 0);
}

contain::Phase phase_of(std::uint64_t word) {
  const auto phase = static_cast<int>(word & 7);
  if (!(word & inside_bit) || phase < 1 || phase > static_cast<int>(contain::Phase::cleanup))
    return contain::Phase::tool;
  return static_cast<contain::Phase>(phase);
}

// Waits for reply `expected`: true when it came; false when the child ended
// or was ended for its time limit, with `why` saying how.
bool await(ContainedFmu::Child& c, std::uint32_t expected, std::string& why) {
  Header& h = *c.header;
  if (spin([&] { return h.reply.load(std::memory_order_acquire) == expected; })) return true;
  std::uint64_t word = h.module_call.load(std::memory_order_acquire);
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    h.parent_waiting.store(1);
    if (h.reply.load() == expected) {
      h.parent_waiting.store(0);
      return true;
    }
    pollfd fds[2] = {{c.wake, POLLIN, 0}, {c.pidfd, POLLIN, 0}};
    const int n = c.pidfd >= 0 ? 2 : 1;
    const int rc = ::poll(fds, static_cast<nfds_t>(n), 20);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(c.wake, &count, sizeof count);
    }
    if (h.reply.load(std::memory_order_acquire) == expected) {
      h.parent_waiting.store(0);
      return true;
    }
    const std::uint64_t now_word = h.module_call.load(std::memory_order_acquire);
    contain::RunResult r;
    r.time_limit = c.limit;
    r.phase = phase_of(now_word);
    if (ended(c, n == 2 ? &fds[1] : nullptr)) {
      if (!collect(c, r)) {
        why = fmt::format("the module's process ended in {} (the importer's own wait took its status)",
                          contain::phase_name(r.phase));
        return false;
      }
      why = r.what();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_word != word) {
      word = now_word;
      since = now;
      continue;
    }
    const bool inside = (word & inside_bit) != 0;
    if (now - since >= (inside ? c.limit : c.limit * contain::run_time_factor)) {
      ::kill(-c.pid, SIGKILL);
      ::kill(c.pid, SIGKILL);
      contain::RunResult killed;
      collect(c, killed);
      r.ending = contain::Ending::timed_out;
      r.tool_stuck = !inside;
      why = r.what();
      return false;
    }
  }
}

int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 64); }

}  // namespace

struct ContainedFmu::Call {
  ContainedFmu& fmu;
  Op op;
  Out& out;
  In in;

  Call(ContainedFmu& f, Op o) : fmu(f), op(o), out(f.child_->out) {
    out.bytes.clear();
    const auto fp = host::read_fp_control();
    out.u32(static_cast<std::uint32_t>(op));
    out.u32(fp.mxcsr);
    out.u32(fp.x87);
  }

  // Sends the request and waits for its reply: the reply's status, its log
  // messages replayed, `in` at the op's results. Error (logged, the child
  // gone) when the child ended, hung or wrote a reply that does not read.
  FmiStatus exchange() {
    Child& c = *fmu.child_;
    if (out.bytes.size() > room)
      return fmu.local_failure(
          fmt::format("{}: the call carries more than the {} bytes a contained FMU's call may", function_of(op), room));
    Header& h = *c.header;
    std::memcpy(request_area(c.base), out.bytes.data(), out.bytes.size());
    h.request_bytes.store(static_cast<std::uint32_t>(out.bytes.size()), std::memory_order_relaxed);
    const std::uint32_t sequence = ++c.sequence;
    h.request.store(sequence);
    if (h.child_waiting.load()) futex(&h.request, FUTEX_WAKE, 1);
    std::string why;
    if (!await(c, sequence + 1, why)) return fmu.child_gone(fmt::format("{}: {}", function_of(op), why));
    const std::size_t size = std::min<std::size_t>(h.reply_bytes.load(std::memory_order_relaxed), room);
    c.reply.assign(reply_area(c.base), reply_area(c.base) + size);
    in = In{c.reply.data(), c.reply.size(), 0};
    try {
      const auto status = in.u32();
      const auto mode = in.u32();
      if (status > static_cast<std::uint32_t>(FmiStatus::fatal) || mode > static_cast<std::uint32_t>(Mode::failed))
        throw Malformed("a status or mode that is none");
      const auto logs = in.u64();
      for (std::uint64_t i = 0; i < logs; ++i) {
        const auto s = in.u32();
        const bool events = in.u32() != 0;
        const auto message = in.text();
        fmu.log(s > static_cast<std::uint32_t>(FmiStatus::fatal) ? FmiStatus::error : static_cast<FmiStatus>(s),
                events ? log_events : log_error, message);
      }
      fmu.mode_ = static_cast<Mode>(mode);
      return static_cast<FmiStatus>(status);
    } catch (const Malformed& e) {
      return malformed(e);
    }
  }

  FmiStatus malformed(const Malformed& e) {
    return fmu.child_gone(
        fmt::format("{}: the module wrote into the FMU's channel to its process ({})", function_of(op), e.what()));
  }

  // Copies a result array into the importer's, which the request carried.
  template <class T>
  void into(std::span<T> target) {
    bool null = false;
    std::size_t n = 0;
    auto v = in.template array<T>(null, n);
    if (null != !target.data() || n != target.size()) throw Malformed("a result array of another size");
    if (!null && n) std::memcpy(target.data(), v.data(), n * sizeof(T));
  }

  // The results read, then `status`; a reply that does not read is Error.
  template <class Body>
  FmiStatus results(FmiStatus status, Body&& body) {
    try {
      body();
      in.finish();
      return status;
    } catch (const Malformed& e) {
      return malformed(e);
    }
  }
};

ContainedFmu::ContainedFmu(Kind kind, std::string name, Logger logger)
    : TankFmu(kind, std::move(name), std::move(logger)) {}

ContainedFmu::~ContainedFmu() = default;

std::unique_ptr<TankFmu> ContainedFmu::start(Kind kind, std::string name, Logger logger,
                                             fmu_model::FmuModel description, const char* token,
                                             const std::filesystem::path& resources,
                                             const std::filesystem::path& binary) {
  std::unique_ptr<ContainedFmu> fmu(new ContainedFmu(kind, std::move(name), std::move(logger)));
  fmu->description_ = std::move(description);
  fmu->start_values();  // the sizes a state read back here must have
  fmu->token_ = token;
  fmu->resources_ = resources;
  fmu->binary_ = binary;
  if (!fmu->begin()) return nullptr;
  return fmu;
}

FmiStatus ContainedFmu::local_failure(const std::string& message) {
  log(FmiStatus::error, log_error, fmt::format("{}: {}", name_, message));
  return FmiStatus::error;
}

FmiStatus ContainedFmu::child_gone(const std::string& why) {
  gone_ = why;
  if (mode_ != Mode::failed) {
    mode_before_failure_ = mode_;
    mode_ = Mode::failed;
  }
  return local_failure(why);
}

bool ContainedFmu::begin() {
  gone_.clear();
  auto c = std::make_unique<Child>();
  c->limit = std::chrono::milliseconds(description_.call_time_limit_ms);
  const auto program = binary_.parent_path() / fmu_model::contained_child_program;
  const auto refuse = [&](const std::string& what) {
    local_failure(fmt::format("cannot start the module's process {}: {}", program.string(), what));
    return false;
  };
  if (::access(program.c_str(), R_OK) != 0) return refuse(std::strerror(errno));
  const int memfd = ::memfd_create("vorsa-fmu-channel", MFD_CLOEXEC);
  if (memfd < 0) return refuse(std::string("memfd_create: ") + std::strerror(errno));
  if (::ftruncate(memfd, static_cast<off_t>(channel_bytes)) != 0) {
    ::close(memfd);
    return refuse(std::string("ftruncate: ") + std::strerror(errno));
  }
  c->base = ::mmap(nullptr, channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (c->base == MAP_FAILED) {
    c->base = nullptr;
    ::close(memfd);
    return refuse(std::string("mmap: ") + std::strerror(errno));
  }
  c->header = new (c->base) Header;
  int alive[2] = {-1, -1};
  if (::pipe2(alive, O_CLOEXEC) != 0) {
    ::close(memfd);
    return refuse(std::string("pipe: ") + std::strerror(errno));
  }
  c->alive_w = alive[1];
  c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Copies above the child's numbers, so that each dup2 below changes the
  // number and clears close-on-exec.
  const int fds[3] = {high_copy(memfd), high_copy(alive[0]), c->wake >= 0 ? high_copy(c->wake) : -1};
  ::close(memfd);
  ::close(alive[0]);
  const auto close_copies = [&] {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
    close_copies();
    return refuse(std::string("descriptors: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], 3 + i);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  const std::string program_text = program.string(), kind_text = kind_ == Kind::model_exchange ? "me" : "cs",
                    resources_text = resources_.string(), binary_text = binary_.string();
  // Through the dynamic loader, which needs only to read the program: an
  // importer may unpack the archive without the files' modes.
  static const char loader[] = "/lib64/ld-linux-x86-64.so.2";
  char* argv[] = {const_cast<char*>(loader),
                  const_cast<char*>(program_text.c_str()),
                  const_cast<char*>(kind_text.c_str()),
                  const_cast<char*>(name_.c_str()),
                  const_cast<char*>(token_.c_str()),
                  const_cast<char*>(resources_text.c_str()),
                  const_cast<char*>(binary_text.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, loader, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_copies();
  if (rc != 0) return refuse(std::strerror(rc));
  c->pid = pid;
  c->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c->pidfd >= 0) ::fcntl(c->pidfd, F_SETFD, FD_CLOEXEC);
  child_ = std::move(c);
  // The child's first reply: the instance made, or why not.
  std::string why;
  if (!await(*child_, 1, why)) {
    child_gone(fmt::format("instantiation: {}", why));
    return false;
  }
  Child& ch = *child_;
  const std::size_t size = std::min<std::size_t>(ch.header->reply_bytes.load(), room);
  ch.reply.assign(reply_area(ch.base), reply_area(ch.base) + size);
  In in{ch.reply.data(), ch.reply.size(), 0};
  try {
    const auto status = in.u32();
    const auto mode = in.u32();
    const auto logs = in.u64();
    for (std::uint64_t i = 0; i < logs; ++i) {
      const auto s = in.u32();
      const bool events = in.u32() != 0;
      const auto message = in.text();
      log(s > static_cast<std::uint32_t>(FmiStatus::fatal) ? FmiStatus::error : static_cast<FmiStatus>(s),
          events ? log_events : log_error, message);
    }
    in.finish();
    if (status != static_cast<std::uint32_t>(FmiStatus::ok) || mode != static_cast<std::uint32_t>(Mode::instantiated))
      return false;
  } catch (const Malformed& e) {
    child_gone(fmt::format("instantiation: the module wrote into the FMU's channel to its process ({})", e.what()));
    return false;
  }
  mode_ = Mode::instantiated;
  return true;
}

// Every call: Error without a word to the child once it is gone.
#define VORSA_REQUIRE_CHILD(op)                                                                 \
  if (!gone_.empty())                                                                           \
    return local_failure(                                                                       \
        fmt::format("{}: the module's process is gone ({}); the instance takes only Reset and " \
                    "FreeInstance",                                                             \
                    function_of(op), gone_));

FmiStatus ContainedFmu::fail(const std::string& message, errors::Kind kind) {
  if (!gone_.empty()) {
    mode_ = Mode::failed;
    return local_failure(message);
  }
  Call call(*this, Op::fail);
  call.out.text(message);
  call.out.u32(static_cast<std::uint32_t>(kind));
  const auto s = call.exchange();
  return call.results(s, [] {});
}

FmiStatus ContainedFmu::enter_initialization(double start_time, bool stop_time_defined, double stop_time) {
  VORSA_REQUIRE_CHILD(Op::enter_initialization);
  Call call(*this, Op::enter_initialization);
  call.out.f64(start_time);
  call.out.u32(stop_time_defined ? 1 : 0);
  call.out.f64(stop_time);
  const auto s = call.exchange();
  if (s == FmiStatus::ok) time_ = start_time;
  return call.results(s, [] {});
}

FmiStatus ContainedFmu::exit_initialization(bool event_mode_used) {
  VORSA_REQUIRE_CHILD(Op::exit_initialization);
  Call call(*this, Op::exit_initialization);
  call.out.u32(event_mode_used ? 1 : 0);
  return call.results(call.exchange(), [] {});
}

#define VORSA_PLAIN_CALL(function, op)           \
  FmiStatus ContainedFmu::function() {           \
    VORSA_REQUIRE_CHILD(op);                     \
    Call call(*this, op);                        \
    return call.results(call.exchange(), [] {}); \
  }
VORSA_PLAIN_CALL(enter_event_mode, Op::enter_event_mode)
VORSA_PLAIN_CALL(enter_continuous_time_mode, Op::enter_continuous_time_mode)
VORSA_PLAIN_CALL(enter_step_mode, Op::enter_step_mode)
VORSA_PLAIN_CALL(terminate, Op::terminate)
#undef VORSA_PLAIN_CALL

FmiStatus ContainedFmu::reset() {
  if (!gone_.empty()) {
    // A new child, with a new instance: what a reset gives.
    child_.reset();
    if (!begin()) return FmiStatus::error;
    return FmiStatus::ok;
  }
  Call call(*this, Op::reset);
  return call.results(call.exchange(), [] {});
}

namespace {
bool too_many(std::size_t n) { return n > max_values; }
}  // namespace

#define VORSA_REQUIRE_FITS(op, n)                                                                       \
  if (too_many(n))                                                                                      \
    return local_failure(fmt::format("{}: {} values are more than a contained FMU's call carries ({})", \
                                     function_of(op), n, max_values));

FmiStatus ContainedFmu::get(std::span<const std::uint32_t> references, std::span<double> values) {
  VORSA_REQUIRE_CHILD(Op::get);
  VORSA_REQUIRE_FITS(Op::get, std::max(references.size(), values.size()));
  Call call(*this, Op::get);
  call.out.array(references);
  call.out.array(values);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] { call.into(values); });
}

FmiStatus ContainedFmu::set(std::span<const std::uint32_t> references, std::span<const double> values) {
  VORSA_REQUIRE_CHILD(Op::set);
  VORSA_REQUIRE_FITS(Op::set, std::max(references.size(), values.size()));
  Call call(*this, Op::set);
  call.out.array(references);
  call.out.array(values);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [] {});
}

FmiStatus ContainedFmu::set_time(double time) {
  VORSA_REQUIRE_CHILD(Op::set_time);
  Call call(*this, Op::set_time);
  call.out.f64(time);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [] {});
}

FmiStatus ContainedFmu::set_states(std::span<const double> states) {
  VORSA_REQUIRE_CHILD(Op::set_states);
  VORSA_REQUIRE_FITS(Op::set_states, states.size());
  Call call(*this, Op::set_states);
  call.out.array(states);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [] {});
}

#define VORSA_ARRAY_CALL(function, op)                         \
  FmiStatus ContainedFmu::function(std::span<double> values) { \
    VORSA_REQUIRE_CHILD(op);                                   \
    VORSA_REQUIRE_FITS(op, values.size());                     \
    Call call(*this, op);                                      \
    call.out.array(values);                                    \
    const auto s = call.exchange();                            \
    if (!gone_.empty()) return s;                              \
    return call.results(s, [&] { call.into(values); });        \
  }
VORSA_ARRAY_CALL(get_states, Op::get_states)
VORSA_ARRAY_CALL(get_derivatives, Op::get_derivatives)
VORSA_ARRAY_CALL(get_event_indicators, Op::get_event_indicators)
VORSA_ARRAY_CALL(get_nominals, Op::get_nominals)
#undef VORSA_ARRAY_CALL

FmiStatus ContainedFmu::update_discrete_states(bool& values_changed) {
  VORSA_REQUIRE_CHILD(Op::update_discrete_states);
  Call call(*this, Op::update_discrete_states);
  call.out.u32(values_changed ? 1 : 0);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] { values_changed = call.in.u32() != 0; });
}

FmiStatus ContainedFmu::completed_integrator_step(bool& enter_event_mode) {
  VORSA_REQUIRE_CHILD(Op::completed_integrator_step);
  Call call(*this, Op::completed_integrator_step);
  call.out.u32(enter_event_mode ? 1 : 0);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] { enter_event_mode = call.in.u32() != 0; });
}

FmiStatus ContainedFmu::do_step(double time, double step, double& last_successful_time) {
  last_successful_time = time_;
  VORSA_REQUIRE_CHILD(Op::do_step);
  Call call(*this, Op::do_step);
  call.out.f64(time);
  call.out.f64(step);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] {
    last_successful_time = call.in.f64();
    time_ = last_successful_time;
  });
}

FmiStatus ContainedFmu::directional_derivative(std::span<const std::uint32_t> unknowns,
                                               std::span<const std::uint32_t> knowns, std::span<const double> seed,
                                               std::span<double> sensitivity) {
  VORSA_REQUIRE_CHILD(Op::directional_derivative);
  VORSA_REQUIRE_FITS(Op::directional_derivative,
                     std::max({unknowns.size(), knowns.size(), seed.size(), sensitivity.size()}));
  Call call(*this, Op::directional_derivative);
  call.out.array(unknowns);
  call.out.array(knowns);
  call.out.array(seed);
  call.out.array(sensitivity);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] { call.into(sensitivity); });
}

FmiStatus ContainedFmu::save_state(Saved*& state) {
  VORSA_REQUIRE_CHILD(Op::save_state);
  Call call(*this, Op::save_state);
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [&] {
    const auto bytes = call.in.text();
    if (s != FmiStatus::ok) return;
    try {
      state = read_serial_form(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error& e) {
      throw Malformed(e.what());
    }
  });
}

FmiStatus ContainedFmu::restore_state(const Saved* state) {
  VORSA_REQUIRE_CHILD(Op::restore_state);
  Call call(*this, Op::restore_state);
  call.out.u32(state ? 0 : 1);
  if (state) {
    const auto bytes = serial_form(*state);
    call.out.text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const auto s = call.exchange();
  if (!gone_.empty()) return s;
  return call.results(s, [] {});
}

#undef VORSA_REQUIRE_CHILD
#undef VORSA_REQUIRE_FITS

}  // namespace vorsa::fmu

// ---- the child

namespace {

using namespace vorsa::fmu;

std::span<const std::uint32_t> const_span(const std::vector<std::uint32_t>& v, bool null, std::size_t n) {
  return {null ? nullptr : v.data(), n};
}
template <class T>
std::span<T> span_of(std::vector<T>& v, bool null, std::size_t n) {
  return {null ? nullptr : v.data(), n};
}

// Serves one request: the TankFmu call it names, its results into `out`.
FmiStatus serve_one(TankFmu& fmu, In& in, Out& results) {
  const auto op_number = in.u32();
  if (op_number < 1 || op_number > last_op) throw Malformed("no such call");
  const vorsa::host::FpControl fp{in.u32(), static_cast<std::uint16_t>(in.u32())};
  if (vorsa::host::read_fp_control() != fp) vorsa::host::write_fp_control(fp);
  const auto op = static_cast<Op>(op_number);
  bool null = false, null2 = false, null3 = false, null4 = false;
  std::size_t n = 0, n2 = 0, n3 = 0, n4 = 0;
  switch (op) {
    case Op::fail: {
      const auto message = in.text();
      const auto kind = in.u32();
      const auto known = std::find_if(fmi_statuses.begin(), fmi_statuses.end(),
                                      [&](const auto& e) { return static_cast<std::uint32_t>(e.first) == kind; });
      return fmu.fail(message, known != fmi_statuses.end() ? known->first : vorsa::errors::Kind::bad_input);
    }
    case Op::enter_initialization: {
      const double t0 = in.f64();
      const bool defined = in.u32() != 0;
      const double t1 = in.f64();
      return fmu.enter_initialization(t0, defined, t1);
    }
    case Op::exit_initialization:
      return fmu.exit_initialization(in.u32() != 0);
    case Op::enter_event_mode:
      return fmu.enter_event_mode();
    case Op::enter_continuous_time_mode:
      return fmu.enter_continuous_time_mode();
    case Op::enter_step_mode:
      return fmu.enter_step_mode();
    case Op::terminate:
      return fmu.terminate();
    case Op::reset:
      return fmu.reset();
    case Op::get: {
      const auto refs = in.array<std::uint32_t>(null, n);
      auto values = in.array<double>(null2, n2);
      const auto s = fmu.guarded_call([&] { return fmu.get(const_span(refs, null, n), span_of(values, null2, n2)); });
      results.array(span_of(values, null2, n2));
      return s;
    }
    case Op::set: {
      const auto refs = in.array<std::uint32_t>(null, n);
      auto values = in.array<double>(null2, n2);
      return fmu.guarded_call(
          [&] { return fmu.set(const_span(refs, null, n), std::span<const double>(span_of(values, null2, n2))); });
    }
    case Op::set_time:
      return fmu.set_time(in.f64());
    case Op::set_states: {
      auto values = in.array<double>(null, n);
      return fmu.set_states(span_of(values, null, n));
    }
    case Op::get_states:
    case Op::get_derivatives:
    case Op::get_event_indicators:
    case Op::get_nominals: {
      auto values = in.array<double>(null, n);
      const auto target = span_of(values, null, n);
      const auto s = fmu.guarded_call([&] {
        switch (op) {
          case Op::get_states:
            return fmu.get_states(target);
          case Op::get_derivatives:
            return fmu.get_derivatives(target);
          case Op::get_event_indicators:
            return fmu.get_event_indicators(target);
          default:
            return fmu.get_nominals(target);
        }
      });
      results.array(target);
      return s;
    }
    case Op::update_discrete_states: {
      bool changed = in.u32() != 0;
      const auto s = fmu.update_discrete_states(changed);
      results.u32(changed ? 1 : 0);
      return s;
    }
    case Op::completed_integrator_step: {
      bool enter = in.u32() != 0;
      const auto s = fmu.completed_integrator_step(enter);
      results.u32(enter ? 1 : 0);
      return s;
    }
    case Op::do_step: {
      const double t = in.f64();
      const double h = in.f64();
      double last = 0.0;
      const auto s = fmu.guarded_call([&] { return fmu.do_step(t, h, last); });
      results.f64(last);
      return s;
    }
    case Op::directional_derivative: {
      const auto unknowns = in.array<std::uint32_t>(null, n);
      const auto knowns = in.array<std::uint32_t>(null2, n2);
      auto seed = in.array<double>(null3, n3);
      auto sensitivity = in.array<double>(null4, n4);
      const auto target = span_of(sensitivity, null4, n4);
      const auto s = fmu.guarded_call([&] {
        return fmu.directional_derivative(const_span(unknowns, null, n), const_span(knowns, null2, n2),
                                          std::span<const double>(span_of(seed, null3, n3)), target);
      });
      results.array(target);
      return s;
    }
    case Op::save_state: {
      TankFmu::Saved* saved = nullptr;
      const auto s = fmu.guarded_call([&] { return fmu.save_state(saved); });
      if (s == FmiStatus::ok && saved) {
        const auto bytes = TankFmu::serial_form(*saved);
        TankFmu::free_state(saved);
        results.text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } else {
        results.text("");
      }
      return s;
    }
    case Op::restore_state: {
      if (in.u32() != 0) return fmu.restore_state(nullptr);
      const auto bytes = in.text();
      return fmu.guarded_call([&] {
        TankFmu::Saved* saved = nullptr;
        try {
          saved = fmu.read_serial_form(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        } catch (const std::runtime_error& e) {
          return fmu.fail(e.what());
        }
        const auto s = fmu.restore_state(saved);
        TankFmu::free_state(saved);
        return s;
      });
    }
  }
  throw Malformed("no such call");
}

// Writes the reply: the status, the instance's mode, the log messages the
// call made, then its results.
void post_reply(Header& h, std::uint32_t sequence, FmiStatus status, Mode mode, std::vector<LogEntry>& logs,
                const Out& results, unsigned char* area) {
  Out reply;
  reply.u32(static_cast<std::uint32_t>(status));
  reply.u32(static_cast<std::uint32_t>(mode));
  // Messages past the room are dropped, the last one saying so.
  std::size_t used = 16 + results.bytes.size(), kept = 0;
  for (const auto& e : logs) {
    if (used + 16 + e.message.size() + 256 > room) break;
    used += 16 + e.message.size();
    ++kept;
  }
  const bool dropped = kept < logs.size();
  reply.u64(kept + (dropped ? 1 : 0));
  for (std::size_t i = 0; i < kept; ++i) {
    reply.u32(static_cast<std::uint32_t>(logs[i].status));
    reply.u32(logs[i].events ? 1 : 0);
    reply.text(logs[i].message);
  }
  if (dropped) {
    reply.u32(static_cast<std::uint32_t>(FmiStatus::warning));
    reply.u32(0);
    reply.text(fmt::format("{} more messages of this call were dropped", logs.size() - kept));
  }
  logs.clear();
  reply.raw(results.bytes.data(), results.bytes.size());
  std::memcpy(area, reply.bytes.data(), std::min(reply.bytes.size(), room));
  h.reply_bytes.store(static_cast<std::uint32_t>(std::min(reply.bytes.size(), room)), std::memory_order_relaxed);
  h.reply.store(sequence);
}

int wake_fd = 5;

void signal_parent(Header& h) {
  if (h.parent_waiting.exchange(0)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake_fd, &one, sizeof one);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vorsa_fmu_serve(int argc, char** argv) {
  if (argc != 6) return 2;
  // Only the channel, the importer's pipe and the eventfd are kept.
  if (::syscall(SYS_close_range, 6u, ~0u, 0u) != 0)
    for (int fd = 6; fd < 4096; ++fd) ::close(fd);
  struct stat st {};
  if (::fstat(3, &st) != 0 || static_cast<std::size_t>(st.st_size) != channel_bytes) return 2;
  void* base = ::mmap(nullptr, channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
  if (base == MAP_FAILED) return 2;
  ::close(3);
  auto& h = *static_cast<Header*>(base);
  // The importer's process gone (its end of the pipe closed): this group ends.
  std::thread([] {
    pollfd p{4, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(0, SIGKILL);
    ::_exit(1);
  }).detach();
  served = &h;
  vorsa::host::set_phase_hook(on_phase);

  std::vector<LogEntry> logs;
  auto logger = [&logs](FmiStatus status, const char* category, const std::string& message) {
    logs.push_back({status, std::strcmp(category, log_events) == 0, message});
  };
  const Kind kind = std::strcmp(argv[1], "me") == 0 ? Kind::model_exchange : Kind::co_simulation;
  vorsa_fmu_bind(argv[5]);
  auto fmu = TankFmu::create_here(kind, argv[2], argv[3], logger, argv[4]);
  if (fmu) {
    try {
      vorsa::contain::confine_alone();
    } catch (const std::exception& e) {
      fmu->fail(e.what());
      fmu.reset();
    }
  }
  std::uint32_t seen = 0;
  post_reply(h, 1, fmu ? FmiStatus::ok : FmiStatus::error, fmu ? fmu->mode() : Mode::failed, logs, Out{},
             reply_area(base));
  signal_parent(h);
  if (!fmu) return 0;
  Out results;
  for (;;) {
    std::uint32_t now = 0;
    spin([&] { return (now = h.request.load(std::memory_order_acquire)) != seen; });
    while (now == seen) {
      h.child_waiting.store(1);
      if ((now = h.request.load()) != seen) break;
      futex(&h.request, FUTEX_WAIT, seen);
      now = h.request.load(std::memory_order_acquire);
    }
    h.child_waiting.store(0);
    seen = now;
    const std::size_t size = std::min<std::size_t>(h.request_bytes.load(std::memory_order_relaxed), room);
    In in{request_area(base), size, 0};
    results.bytes.clear();
    FmiStatus status;
    try {
      status = serve_one(*fmu, in, results);
    } catch (const Malformed& e) {
      status = fmu->fail(std::string("a request that does not read: ") + e.what());
      results.bytes.clear();
    } catch (const std::exception& e) {
      status = fmu->fail(e.what());
      results.bytes.clear();
    }
    post_reply(h, seen + 1, status, fmu->mode(), logs, results, reply_area(base));
    signal_parent(h);
  }
}
