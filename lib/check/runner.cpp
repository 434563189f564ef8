// Running one check, in a child process or in this one, and the outcome's
// JSON form.
#include <fmt/format.h>

#include <regex>

#include "checks.h"
#include "contained.h"
#include "loader.h"

namespace {
// Equals 1,048,576. It bounds the line count that read() accepts before its loop starts growing
// details.
constexpr std::int64_t max_detail_lines = std::int64_t{1} << 20;
}  // namespace

// How a child hands its outcome back.
template <>
struct vorsa::contain::Codec<vorsa::check::Outcome> {
  // The order of the fields is the format: status, reason, number of details, the details, signal.
  // read() takes them back in the same order, so a field added to one must go to the same place in
  // the other.
  static void write(ResultWriter& w, const check::Outcome& o) {
    w.integer(static_cast<std::int64_t>(o.status)).text(o.reason).integer(static_cast<std::int64_t>(o.details.size()));
    for (const auto& d : o.details) w.text(d);
    w.integer(o.signal);
  }
  static check::Outcome read(ResultReader& r) {
    check::Outcome o;
    // The upper bound relies on timeout being the last enumerator. A status declared after it
    // would fall outside the range given here, though write() would still send it.
    o.status = static_cast<check::Status>(r.integer(0, static_cast<std::int64_t>(check::Status::timeout)));
    o.reason = r.text();
    // Far more lines than any check writes; each also takes at least its 8
    // bytes of length in the frame.
    const auto count = r.integer(0, max_detail_lines);
    for (std::int64_t i = 0; i < count; ++i) o.details.push_back(r.text());
    o.signal = static_cast<int>(r.integer(0, 1024));
    return o;
  }
};

namespace vorsa::check {

std::string status_name(Status status) {
  switch (status) {
    case Status::pass:
      return "PASS";
    case Status::fail:
      return "FAIL";
    case Status::skip:
      return "SKIP";
    case Status::crashed:
      return "CRASHED";
    case Status::timeout:
      return "TIMEOUT";
  }
  // Reached only by a value that is none of the five enumerators above, such as one cast from an
  // integer.
  return "?";
}

Outcome Outcome::passed(std::string reason, std::vector<std::string> details) {
  return {Status::pass, std::move(reason), std::move(details), 0};
}
Outcome Outcome::failed(std::string reason, std::vector<std::string> details) {
  return {Status::fail, std::move(reason), std::move(details), 0};
}
Outcome Outcome::skipped(std::string reason) { return {Status::skip, std::move(reason), {}, 0}; }

nlohmann::json to_json(const Outcome& o) {
  std::string status = status_name(o.status);
  // std::tolower is undefined for negative arguments other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  nlohmann::json j{{"status", status}, {"reason", o.reason}, {"details", o.details}};
  // The signal keys exist for crashed outcomes alone, so a consumer must look at the status first.
  // A check stopped for its memory use counts as crashed too, see run_check().
  if (o.status == Status::crashed) {
    j["signal"] = o.signal;
    j["signal_name"] = contain::signal_name(o.signal);
  }
  return j;
}

std::vector<const Check*> select_checks(const std::vector<std::string>& include,
                                        const std::vector<std::string>& exclude) {
  // Lengths are checked for both lists before any pattern is compiled. A pattern of exactly
  // max_pattern_length characters still passes.
  for (const auto* list : {&include, &exclude})
    for (const auto& r : *list)
      if (r.size() > max_pattern_length)
        throw SelectionError(fmt::format("a -t/-x regular expression of {} characters: at most {} are accepted",
                                         r.size(), max_pattern_length));
  std::vector<std::regex> in, ex;
  // A malformed pattern makes the std::regex constructor throw. It becomes a SelectionError, the
  // same type as for an overlong pattern, so callers have one type to catch.
  try {
    for (const auto& r : include) in.emplace_back(r, std::regex::ECMAScript);
    for (const auto& r : exclude) ex.emplace_back(r, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    throw SelectionError(std::string("bad -t/-x regular expression: ") + e.what());
  }
  // Holds pointers to the elements of all_checks(), in that order, so the result is usable only
  // while those elements stay where they are.
  std::vector<const Check*> out;
  for (const auto& c : all_checks()) {
    // regex_search finds the pattern anywhere in the id: "load" also selects an id such as
    // "reload". Only ^ and $ tie it to the ends.
    auto matches = [&](const std::regex& r) { return std::regex_search(c.id, r); };
    // An empty include list selects everything. Exclusion is tested afterwards and wins, so an id
    // matched by both lists is left out.
    if (!in.empty() && std::none_of(in.begin(), in.end(), matches)) continue;
    if (std::any_of(ex.begin(), ex.end(), matches)) continue;
    out.push_back(&c);
  }
  return out;
}

std::string nothing_checked(bool every_one_skipped) {
  return std::string("nothing was checked") +
         (every_one_skipped ? " (every selected check was skipped)" : " (no check selected)");
}

nlohmann::json result_json(const Check& check, const Outcome& outcome) {
  auto j = to_json(outcome);
  j["id"] = check.id;
  return j;
}

namespace {

// Handlers are tried in order, so the two that rethrow must stay above the one for std::exception.
// std::bad_alloc derives from it and would otherwise be reported as a failed check.
Outcome run_here(const Check& check, const CheckContext& context) {
  try {
    return check.run(context);
  } catch (const contain::EnvironmentError&) {
    throw;  // the tool's own trouble, not the module's
  } catch (const std::bad_alloc&) {
    throw;  // contain::run() says whose
  } catch (const std::exception& e) {
    return Outcome::failed(std::string("the check stopped: ") + e.what());
  }
}

}  // namespace

std::chrono::milliseconds check_time_limit(int cases) {
  // Multiplying comes before dividing because the arithmetic is integral: 384 cases give one and a
  // half times the default, while 384 / 256 taken first would give 1. Up to 256 cases, zero and
  // negative counts included, the default stands.
  return cases <= 256 ? default_check_timeout : default_check_timeout * cases / 256;
}

Outcome run_check(const Check& check, const CheckContext& context, bool in_process, std::chrono::milliseconds timeout,
                  std::uint64_t memory_limit, const std::function<void(double part)>& progress) {
  // In this process the timeout, the memory limit and the progress callback have no effect, and a
  // crash in the module ends the caller as well.
  if (in_process) return run_here(check, context);

  contain::Options options;
  options.time_limit = timeout;
  options.memory_limit = memory_limit;
  // Turns a count into a fraction: 64 of 256 is passed on as 0.25.
  if (progress) options.progress = [&progress](double done, double total) { progress(done / total); };
  try {
    // The lambda runs in the child, and its Outcome returns through the Codec above. A failed
    // check is thus an ordinary result here; only a child that did not deliver one ends up in the
    // handler.
    return contain::call<Outcome>([&] { return run_here(check, context); }, options);
  } catch (const contain::Failure& f) {
    Outcome o;
    // Every ending other than a timeout is reported as crashed. The signal is copied only for a
    // crash or for exceeding the memory limit.
    o.status = f.ending() == contain::Ending::timed_out ? Status::timeout : Status::crashed;
    o.reason = f.ending() == contain::Ending::timed_out ? std::string(f.what()) + ": killed" : f.what();
    if (f.ending() == contain::Ending::crashed || f.ending() == contain::Ending::over_memory) o.signal = f.signal();
    return o;
  }
}

Outcome load_outcome(const std::filesystem::path& module, std::chrono::milliseconds timeout,
                     std::uint64_t memory_limit) {
  // A check made up on the spot, so that loading goes through run_check() like any other. It is
  // run with in_process false: a module that crashes or hangs while being opened costs only the
  // child.
  const Check load{"load", "", [](const CheckContext& c) {
                     try {
                       (void)host::Module::open(c.module);
                       return Outcome::passed("loads");
                     } catch (const host::LoadError& e) {
                       return Outcome::failed(e.what());
                     }
                   }};
  CheckContext context;
  context.module = module;
  return run_check(load, context, false, timeout, memory_limit);
}

std::optional<std::string> load_failure(const std::filesystem::path& module, std::chrono::milliseconds timeout,
                                        std::uint64_t memory_limit) {
  const auto o = load_outcome(module, timeout, memory_limit);
  if (o.status == Status::pass) return std::nullopt;
  // A plain failure passes its reason on unchanged. A crash or timeout says nothing about which
  // module it was, so the path is put in front, as in "m.so: loading it: ...".
  return o.status == Status::fail ? o.reason : module.string() + ": loading it: " + o.reason;
}

}  // namespace vorsa::check
