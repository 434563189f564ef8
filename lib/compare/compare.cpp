/*
 * Compares two modules by running both through the same phases with run_both() and collects what
 * differs in a Report, which is then rendered as text or JSON. The surveys come first, and the
 * plan made from them fixes the callbacks and cases for everything after. Values are narrowed down
 * in steps: digests of whole blocks, digests of the single cases in differing blocks, then the
 * full outputs of the first differing case of a callback. Results from a side pass a reader that
 * checks their shape before they are indexed. Declarations and setup runs are compared as lines of
 * text.
 */
#include "compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "format.h"
#include "loader.h"

namespace vorsa::compare {

namespace {

// Blocks of cases fetched in full per callback whose digests differ: enough
// to count and show the first differences without running everything twice.
constexpr std::size_t max_fetched_blocks = 4;

// One stretch of differing lines. The begins are zero-based positions in each sequence; a or b is
// empty where lines exist on one side only.
struct Hunk {
  std::size_t a_begin = 0, b_begin = 0;
  std::vector<std::string> a, b;
};

// The runs of lines that differ between two sequences, by their longest
// common subsequence.
std::vector<Hunk> diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column stay 0 for the empty tails. Time and memory grow with the product of the
  // two lengths.
  std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
  // Runs from the ends to the front because a cell needs its neighbours at i + 1 and j + 1. The
  // test decrements after comparing, which lets an unsigned index reach 0 and stop.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::vector<Hunk> hunks;
  std::optional<Hunk> open;
  std::size_t i = 0, j = 0;
  // A moved-from optional still holds a value, so without the reset the next difference would be
  // added to the emptied hunk instead of starting one at its own position.
  auto close = [&] {
    if (open) hunks.push_back(std::move(*open));
    open.reset();
  };
  // Walks both sequences forwards. With a = {x, y} and b = {x, z, y}, x matches; then lcs[1][2] =
  // 1 beats lcs[2][1] = 0, so z goes to the hunk's b; y matches and closes it. The result is one
  // hunk with a_begin 1, an empty a and b = {z}.
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      close();
      ++i, ++j;
      continue;
    }
    if (!open) open = Hunk{i, j, {}, {}};
    // The bounds are tested before the table is read, since lcs[i + 1] does not exist at i == n.
    // On a tie the line of b is taken first. In the else branch i < n holds, because either b is
    // used up or i == n was ruled out.
    if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j]))
      open->b.push_back(b[j++]);
    else
      open->a.push_back(a[i++]);
  }
  // A difference that reaches the end of the sequences has no matching line after it to close it.
  close();
  return hunks;
}

// A difference shown as each side's lines.
Difference lines_difference(Group group, std::string what, std::vector<std::string> a, std::vector<std::string> b,
                            std::optional<CallbackKey> callback = {}) {
  Difference d;
  d.group = group;
  d.what = std::move(what);
  d.a = std::move(a);
  d.b = std::move(b);
  d.callback = callback;
  return d;
}

void add_line_differences(Report& r, Group group, const std::string& what, const std::vector<std::string>& a,
                          const std::vector<std::string>& b) {
  // The number in the label is the one-based position in A, also where only B has lines: a hunk
  // with a_begin 1 is labelled "builder call 2".
  for (auto& h : diff_lines(a, b))
    r.differences.push_back(
        lines_difference(group, fmt::format("{} {}", what, h.a_begin + 1), std::move(h.a), std::move(h.b)));
}

void add_if_different(Report& r, Group group, const std::string& what, std::vector<std::string> a,
                      std::vector<std::string> b) {
  // Shows both sides in full, unlike add_line_differences(), which keeps only the runs that
  // differ.
  if (a != b) r.differences.push_back(lines_difference(group, what, std::move(a), std::move(b)));
}

// An empty list reads as "none", so that a side without names still has something to show.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

std::vector<std::string> calloc_lines(const SetupRun& run) {
  std::vector<std::string> out;
  for (const auto& c : run.calls)
    if (c.starts_with("tox_calloc")) out.push_back(c);
  return out;
}

// A setup run as compared in the behaviour group. The names asked are the
// declaration's; here they count only where they differ from those asked
// with no parameters.
std::vector<std::string> behaviour_lines(const SetupRun& run, const SetupRun& reference) {
  std::vector<std::string> out = run.calls;
  // A run compared with itself, as the one without parameters is, never gets this line. Its names
  // are reported in the declaration group instead.
  if (run.names != reference.names) out.push_back("asks for " + join(run.names));
  out.push_back(run.block.empty() ? "no block to read" : "block " + run.block);
  return out;
}

// 0 stays 0, 8 stays 8 and 9 becomes 16.
std::size_t round_up8(std::size_t n) { return (n + 7) / 8 * 8; }

// Returns 0 for a key the survey lacks. make_plan() asks only after has() has found the key, so
// there a 0 is the recorded value.
std::size_t written_of(const Survey& s, const CallbackKey& k) {
  for (const auto& c : s.callbacks)
    if (c.key == k) return c.written;
  return 0;
}

bool doubles_of(const Survey& s, const CallbackKey& k) {
  for (const auto& c : s.callbacks)
    if (c.key == k) return c.doubles;
  return false;
}

bool has(const Survey& s, const CallbackKey& k) {
  return std::any_of(s.callbacks.begin(), s.callbacks.end(), [&](const CallbackSurvey& c) { return c.key == k; });
}

// callbacks, room and doubles are parallel vectors, so an entry must be added to all three or to
// none. Only callbacks that both sides have enter the plan, in A's order; compare_modules()
// reports the others itself.
Plan make_plan(const Survey& a, const Survey& b, const Options& o) {
  Plan p;
  p.seed = o.seed;
  p.shape.variables = std::max(a.variable_count, b.variable_count);
  // The block has at least one entry even if neither module asks for a parameter.
  p.shape.block = std::max<std::size_t>({a.no_parameters.names.size(), b.no_parameters.names.size(), 1});
  p.special_cases = special_case_count(p.shape);
  p.random_cases = o.cases;
  p.any_nan = o.any_nan;
  for (const auto& c : a.callbacks) {
    if (!has(b, c.key)) continue;
    p.callbacks.push_back(c.key);
    // Room past the larger extent, so that one side writing more shows.
    p.room.push_back(round_up8(std::max(c.written, written_of(b, c.key))) + 8);
    // It is enough that one side is surveyed as writing doubles.
    p.doubles.push_back(c.doubles || doubles_of(b, c.key));
  }
  return p;
}

// Unless given, a phase may take 20 s, and 1 s more for every 10,000 cases
// it runs, far beyond what a module that does not hang needs.
SideWork work(const Options& o, const std::string& module, std::string phase, std::function<nlohmann::json()> f,
              std::size_t cases = 0) {
  // A given limit replaces the whole allowance. Otherwise 50,000 cases add 5,000 ms and make 25 s;
  // phases that pass no count get the plain 20 s. The division is integral, so fewer than 10 cases
  // add nothing.
  return {module,
          std::move(phase),
          std::move(f),
          o.time_limit.value_or(std::chrono::seconds(20) + std::chrono::milliseconds(cases / 10)),
          {}};
}

// A side's result of the wrong shape is that side's failure.
void shaped(bool as_expected) {
  if (!as_expected) throw MalformedSide("a result of another shape than the plan's");
}

// Readers of what the sides hand back, each checking the shape the plan
// gives it before anything indexes it.
using CaseDigests = std::vector<std::vector<std::uint64_t>>;

// batches_of() unpacks this by position, so the order of the fields matters.
struct BlockOfCallback {
  std::size_t callback = 0;  // index into Plan::callbacks
  std::size_t block = 0;
};

// The plan is built from the surveys: no more variables or parameter names
// than a declaration the loader accepts can have.
std::function<Survey(const nlohmann::json&)> survey_reader() {
  return [](const nlohmann::json& j) {
    Survey s = survey_from_json(j);
    // These two counts become the shape of the plan, and with it the length of the vectors
    // make_case() fills for each case. They must therefore be bounded before make_plan() sees
    // them.
    shaped(s.variable_count <= host::max_declared_variables && s.no_parameters.names.size() <= host::max_builder_calls);
    return s;
  };
}

std::function<Digests(const nlohmann::json&)> digests_reader(const Plan& plan) {
  // Holds the plan by reference, so the plan must outlive the returned function. The reader is
  // used only within the run_both() call it is made for.
  return [&plan](const nlohmann::json& j) {
    const std::size_t blocks = plan.blocks().count();
    Digests d = digests_from_json(j);
    // The outer sizes are checked first, because the loop below indexes all three vectors by
    // callback. Afterwards compare_values() can use the same indices on both sides without looking
    // at sizes again.
    shaped(d.blocks.size() == plan.callbacks.size() && d.nan_blocks.size() == plan.callbacks.size() &&
           d.finite_calls.size() == plan.callbacks.size());
    for (std::size_t i = 0; i < plan.callbacks.size(); ++i)
      shaped(d.blocks[i].size() == blocks && d.nan_blocks[i].size() == blocks &&
             d.finite_calls[i].size() == plan.special_cases);
    return d;
  };
}

std::function<CaseDigests(const nlohmann::json&)> case_digests_reader(const std::vector<CaseRange>& requests) {
  // As in digests_reader(), the requests are held by reference and must stay alive until the
  // result has been read.
  return [&requests](const nlohmann::json& j) {
    auto d = j.get<CaseDigests>();
    shaped(d.size() == requests.size());
    // A range is half-open and yields one digest for each case in it: cases 80 to 100 give 20.
    for (std::size_t q = 0; q < requests.size(); ++q) shaped(d[q].size() == requests[q].end - requests[q].begin);
    return d;
  };
}

// The cases of the differing blocks cut into batches of at most
// max_batch_digests, in the order of the blocks.
std::vector<std::vector<CaseRange>> batches_of(const Plan& plan, const std::vector<BlockOfCallback>& blocks) {
  const Blocks geometry = plan.blocks();
  // Starts with one empty batch, which is also the result when there are no blocks.
  std::vector<std::vector<CaseRange>> batches(1);
  std::size_t in_batch = 0;
  for (const auto& [callback, block] : blocks) {
    // A block may be cut across batches. If the limit were 100, blocks of cases 0-80 and 80-160
    // would give a first batch with [0, 80) and [80, 100), and a second with [100, 160). One
    // callback can thus own several ranges in a batch.
    for (std::size_t begin = geometry.begin(block); begin < geometry.end(block);) {
      // A new batch is opened only when another case is waiting for it, so a batch filled exactly
      // at the end is not followed by an empty one.
      if (in_batch == max_batch_digests) {
        batches.emplace_back();
        in_batch = 0;
      }
      const std::size_t end = std::min(geometry.end(block), begin + (max_batch_digests - in_batch));
      batches.back().push_back({callback, begin, end});
      in_batch += end - begin;
      begin = end;
    }
  }
  return batches;
}

std::function<std::vector<Output>(const nlohmann::json&)> outputs_reader(const std::vector<CaseRequest>& requests) {
  return [&requests](const nlohmann::json& j) {
    auto out = outputs_from_json(j);
    // Outputs are matched to requests by position alone, so a missing or extra one would pair
    // results with the wrong case.
    shaped(out.size() == requests.size());
    return out;
  };
}

void compare_values(Report& r, const std::string& a, const std::string& b, const Plan& plan, const Options& o) {
  const std::size_t cases = plan.total_cases();
  auto evaluate_a = work(
      o, a, "the evaluation of the callbacks", [a, plan] { return to_json(digest_module(a, plan)); }, cases);
  auto evaluate_b = work(
      o, b, "the evaluation of the callbacks", [b, plan] { return to_json(digest_module(b, plan)); }, cases);
  if (o.progress) {
    // Each side reports its own cases; B's follow A's.
    const double all = 2.0 * static_cast<double>(cases);
    // With 1,000 cases a side, the total is 2,000: A at 400 reports 400, B at 400 reports 1,400.
    // The clamp keeps a side that reports more than its share within its own half.
    evaluate_a.progress = [&o, all](double done, double) { o.progress(std::min(done, all / 2), all); };
    evaluate_b.progress = [&o, all](double done, double) { o.progress(all / 2 + std::min(done, all / 2), all); };
  }
  const auto [da, db] = run_both(evaluate_a, evaluate_b, digests_reader(plan));

  std::vector<BlockOfCallback> requests;
  std::vector<std::size_t> differing_blocks(plan.callbacks.size(), 0);
  // Starts true and is cleared by any differing block whose nan_blocks digests differ as well. It
  // covers all the differing blocks, including those not fetched below.
  std::vector<bool> nan_payloads_only(plan.callbacks.size(), true);
  for (std::size_t i = 0; i < plan.callbacks.size(); ++i)
    for (std::size_t k = 0; k < da.blocks[i].size(); ++k) {
      if (da.blocks[i][k] == db.blocks[i][k]) continue;
      // Counts every differing block but requests only the first max_fetched_blocks: with 6
      // differing, 4 are fetched and differing_blocks is 6.
      if (differing_blocks[i]++ < max_fetched_blocks) requests.push_back({i, k});
      if (da.nan_blocks[i][k] != db.nan_blocks[i][k]) nan_payloads_only[i] = false;
    }

  if (!requests.empty()) {
    // Keyed by the index into Plan::callbacks. Several requested blocks of one callback share one
    // Difference, filled in at the first of them.
    std::map<std::size_t, Difference> by_callback;
    for (const auto& req : requests) {
      auto [it, fresh] = by_callback.try_emplace(req.callback);
      if (!fresh) continue;
      Difference& d = it->second;
      d.group = Group::values;
      d.callback = plan.callbacks[req.callback];
      d.what = key_name(*d.callback);
      // With blocks left unfetched, the number of differing cases counted below is only a lower
      // bound.
      d.at_least = differing_blocks[req.callback] > max_fetched_blocks;
      d.differing_blocks = differing_blocks[req.callback];
      d.blocks = da.blocks[req.callback].size();
      d.nan_payloads_only = nan_payloads_only[req.callback];
    }
    // The cases of the differing blocks, batch by batch: only the counts and
    // the first differing case of each callback are kept.
    std::vector<CaseRequest> firsts;
    for (const auto& batch : batches_of(plan, requests)) {
      const auto [da_cases, db_cases] =
          run_both(work(o, a, "the evaluation of the differing cases",
                        [a, plan, batch] { return nlohmann::json(case_digests(a, plan, batch)); }),
                   work(o, b, "the evaluation of the differing cases",
                        [b, plan, batch] { return nlohmann::json(case_digests(b, plan, batch)); }),
                   case_digests_reader(batch));
      for (std::size_t q = 0; q < batch.size(); ++q) {
        // The entry exists already, since the batches are cut from the same requests that filled
        // the map.
        Difference& d = by_callback[batch[q].callback];
        for (std::size_t c = 0; c < da_cases[q].size(); ++c) {
          if (da_cases[q][c] == db_cases[q][c]) continue;
          // The old count is 0 only at a callback's first differing case. Blocks are requested in
          // ascending order and the batches keep it, so this is also the lowest differing index
          // found.
          if (d.differing_cases++ == 0) firsts.push_back({batch[q].callback, batch[q].begin + c});
        }
      }
    }
    // firsts has at most one case per callback, so this phase fetches few full outputs however
    // many cases differ. It may be empty, when the second run found no difference.
    const auto [fa, fb] = run_both(work(o, a, "the evaluation of the first differing cases",
                                        [a, plan, firsts] { return outputs_to_json(fetch_outputs(a, plan, firsts)); }),
                                   work(o, b, "the evaluation of the first differing cases",
                                        [b, plan, firsts] { return outputs_to_json(fetch_outputs(b, plan, firsts)); }),
                                   outputs_reader(firsts));
    for (std::size_t f = 0; f < firsts.size(); ++f) {
      Example e;
      e.case_index = firsts[f].case_index;
      e.special = e.case_index < plan.special_cases;
      // The inputs are made again here from the seed and the index; the sides hand back outputs
      // only.
      make_case(plan.seed, e.case_index, plan.shape, e.inputs);
      e.a = fa[f];
      e.b = fb[f];
      by_callback[firsts[f].callback].example = std::move(e);
    }
    // The map is ordered by callback index, so the differences come out in the order of the plan.
    for (auto& [i, d] : by_callback) {
      if (!d.example) {
        // The digests of the blocks differed, yet a second run gave the
        // same cases: the callback does not give the same result twice.
        d.a = {"a second run on the same cases gives the same outputs: the results are not repeatable"};
        d.differing_cases = differing_blocks[i];
        d.at_least = true;
      }
      r.differences.push_back(std::move(d));
    }
  }

  // A separate comparison of how often each callback calls tox_is_finite. It covers the special
  // cases only and can report a callback whose outputs are all equal.
  for (std::size_t i = 0; i < plan.callbacks.size(); ++i) {
    Difference d;
    d.group = Group::behaviour;
    d.callback = plan.callbacks[i];
    d.what = "tox_is_finite calls of " + key_name(*d.callback);
    for (std::size_t k = 0; k < plan.special_cases; ++k) {
      if (da.finite_calls[i][k] == db.finite_calls[i][k]) continue;
      ++d.differing_cases;
      // Later differing cases are still counted above, but only the first is kept as the example.
      if (d.example) continue;
      Example e;
      e.case_index = k;
      e.special = true;
      make_case(plan.seed, k, plan.shape, e.inputs);
      e.finite_a = da.finite_calls[i][k];
      e.finite_b = db.finite_calls[i][k];
      d.example = std::move(e);
    }
    if (d.example) r.differences.push_back(std::move(d));
  }
}

// ---- text

std::string output_text(const Output& o) {
  const std::size_t n = o.written;
  if (n == 0) return "nothing written";
  std::string values;
  // The surveyed type plays no part here, only the size: 16 bytes are shown as two doubles, 12 as
  // raw bytes with three int32 readings, and 5 as raw bytes alone.
  if (n % 8 == 0) {
    for (std::size_t i = 0; i < n; i += 8) {
      double v;
      // Copied with memcpy because the byte buffer need not be aligned for a double and may not be
      // read through a pointer to one.
      std::memcpy(&v, o.bytes.data() + i, 8);
      values += fmt::format("{}{} ({:#018x})", i ? ", " : "", exact_text(v), std::bit_cast<std::uint64_t>(v));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) values += fmt::format("{:02x}", o.bytes[i]);
    values = "bytes " + values;
    if (n % 4 == 0) {
      values += " (int32";
      for (std::size_t i = 0; i < n; i += 4) {
        std::int32_t v;
        std::memcpy(&v, o.bytes.data() + i, 4);
        values += fmt::format(" {}", v);
      }
      values += ")";
    }
  }
  return fmt::format("{} byte{}: {}", n, n == 1 ? "" : "s", values);
}

std::string case_label(const Example& e) {
  return e.special ? fmt::format("special case {}", e.case_index) : fmt::format("random case {}", e.case_index);
}

}  // namespace

std::string group_name(Group g) {
  switch (g) {
    case Group::declaration:
      return "declaration";
    case Group::values:
      return "values";
    case Group::behaviour:
      return "behaviour";
  }
  return "?";
}

// Turns a case into options for one module. The case has the shape of the larger of both modules,
// so the smaller one may have no option for some of its values. Those go to not_given rather than
// being dropped silently.
EvalArguments eval_arguments(const Case& inputs, std::size_t variables, const std::vector<std::string>& names) {
  EvalArguments out;
  auto add = [&out](std::string option, std::string value) {
    out.args.push_back(std::move(option));
    out.args.push_back(std::move(value));
  };
  for (std::size_t i = 0; i < inputs.variables.size(); ++i) {
    // Compares bits, so only +0 is skipped and -0 is still passed. This also passes over the zero
    // room that make_case() leaves past the shape.
    if (std::bit_cast<std::uint64_t>(inputs.variables[i]) == 0) continue;
    if (i < variables)
      add("--var", fmt::format("{}={}", i, exact_text(inputs.variables[i])));
    else
      out.not_given.push_back(
          fmt::format("variable {}={} (past the module's variables)", i, exact_text(inputs.variables[i])));
  }
  // vorsa eval takes a parameter asked for and not given as +0, with
  // --allow-missing; one given twice is refused.
  std::map<std::string, std::uint64_t> given;
  bool left_out = false;
  // Entries follow the order in which the module asks for names. With names {k, k} and block {1,
  // 2}, the first gives --param k=0x1p+0; the second finds k taken with other bits and is listed
  // as not given. Were both values 1, the second would need no mention.
  for (std::size_t i = 0; i < inputs.block.size(); ++i) {
    const double v = inputs.block[i];
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const bool zero = bits == 0;
    if (i >= names.size()) {
      if (!zero) out.not_given.push_back(fmt::format("block entry {}={} (no name asked for it)", i, exact_text(v)));
    } else if (const auto [first, fresh] = given.try_emplace(names[i], bits); !fresh) {
      if (first->second != bits)
        out.not_given.push_back(fmt::format("block entry {}={} (its name asked before)", i, exact_text(v)));
    } else if (zero) {
      left_out = true;
    } else {
      add("--param", fmt::format("{}={}", names[i], exact_text(v)));
    }
  }
  // make_case() leaves the integers after the first at 0, so the mode is the only one that needs
  // an option.
  if (inputs.integers[0] != 0) add("--mode", std::to_string(inputs.integers[0]));
  if (left_out) out.args.push_back("--allow-missing");
  out.args.push_back("--bits");
  return out;
}

std::string eval_arguments_text(const EvalArguments& arguments) {
  std::string out;
  for (const auto& a : arguments.args) out += (out.empty() ? "" : " ") + format::shell_word(a);
  std::string not_given;
  for (const auto& n : arguments.not_given) not_given += (not_given.empty() ? "" : ", ") + n;
  // The "#" starts a comment in a shell, so the line can be pasted as it is and the values that
  // could not be given remain visible.
  if (!not_given.empty()) out += "  # not given: " + not_given;
  return out;
}

std::string replay_command(const std::string& module, const EvalArguments& arguments) {
  return "vorsa eval " + format::shell_word(module) + " " + eval_arguments_text(arguments);
}

Report compare_modules(const std::string& a, const std::string& b, const Options& options) {
  const Options& o = options;
  // Surveys both sides before anything else, since the shape, the common callbacks and the output
  // room all depend on both results.
  const auto [sa, sb] =
      run_both(work(o, a, "the survey of the declaration and setup", [a] { return to_json(survey_module(a)); }),
               work(o, b, "the survey of the declaration and setup", [b] { return to_json(survey_module(b)); }),
               survey_reader());

  Report r;
  r.seed = options.seed;
  r.any_nan = options.any_nan;
  r.names_a = sa.no_parameters.names;
  r.names_b = sb.no_parameters.names;
  r.variables_a = sa.variable_count;
  r.variables_b = sb.variable_count;

  add_line_differences(r, Group::declaration, "entry point, line", sa.entry, sb.entry);
  add_line_differences(r, Group::declaration, "builder call", sa.declaration, sb.declaration);
  // Where the two differ with distinct handles they differ with null ones
  // too; only what differs with null handles alone is reported again.
  if (sa.declaration == sb.declaration)
    add_line_differences(r, Group::declaration, "with null handles, builder call", sa.declaration_null_handles,
                         sb.declaration_null_handles);
  add_if_different(r, Group::declaration, "parameter names asked, in order", {join(r.names_a)}, {join(r.names_b)});
  add_if_different(r, Group::declaration, "block size", calloc_lines(sa.no_parameters), calloc_lines(sb.no_parameters));
  if (sa.variable_count != sb.variable_count)
    add_if_different(r, Group::declaration, "variables spanned by the index lists and rows",
                     {std::to_string(sa.variable_count)}, {std::to_string(sb.variable_count)});
  // A callback that one side lacks has no outputs to compare. It is reported here with its key and
  // nothing on the other side, and make_plan() leaves it out.
  for (const auto& c : sa.callbacks)
    if (!has(sb, c.key))
      r.differences.push_back(lines_difference(Group::values, key_name(c.key), {"a callback"}, {}, c.key));
  for (const auto& c : sb.callbacks)
    if (!has(sa, c.key))
      r.differences.push_back(lines_difference(Group::values, key_name(c.key), {}, {"a callback"}, c.key));

  const Plan plan = make_plan(sa, sb, options);
  r.shape = plan.shape;
  r.special_cases = plan.special_cases;
  r.random_cases = plan.random_cases;
  r.callbacks_compared = plan.callbacks.size();
  // Without a common callback there is nothing to evaluate, and the phases that run the cases are
  // skipped.
  if (!plan.callbacks.empty()) compare_values(r, a, b, plan, options);

  // Each run is set against its own module's run without parameters, never the other's. A
  // difference in the names asked there is already in the declaration group and is not repeated in
  // these four.
  add_if_different(r, Group::behaviour, "setup and cleanup with no parameters supplied",
                   behaviour_lines(sa.no_parameters, sa.no_parameters),
                   behaviour_lines(sb.no_parameters, sb.no_parameters));
  add_if_different(r, Group::behaviour, "setup and cleanup with every parameter supplied",
                   behaviour_lines(sa.all_parameters, sa.no_parameters),
                   behaviour_lines(sb.all_parameters, sb.no_parameters));
  add_if_different(r, Group::behaviour, "setup and cleanup with every other parameter missing",
                   behaviour_lines(sa.every_other_parameter, sa.no_parameters),
                   behaviour_lines(sb.every_other_parameter, sb.no_parameters));
  add_if_different(r, Group::behaviour, "setup and cleanup with a failing tox_calloc",
                   behaviour_lines(sa.failing_calloc, sa.no_parameters),
                   behaviour_lines(sb.failing_calloc, sb.no_parameters));

  // compare_values() adds behaviour entries after values entries, and more follow above.
  // format_report() prints a heading whenever the group changes, so equal groups must be adjacent.
  // A stable sort keeps the order of discovery within a group.
  std::stable_sort(r.differences.begin(), r.differences.end(),
                   [](const Difference& x, const Difference& y) { return x.group < y.group; });
  return r;
}

std::string format_report(const Report& r, const std::string& a, const std::string& b) {
  std::string out = r.same() ? "same\n" : format::counted(r.differences.size(), "difference");
  if (!r.same()) {
    // True only if every single difference is confined to NaN payloads; one declaration or
    // behaviour difference is enough to drop the hint about --any-nan.
    const bool nan_only = std::all_of(r.differences.begin(), r.differences.end(),
                                      [](const Difference& d) { return d.nan_payloads_only; });
    out += nan_only ? ", only in NaN payloads: the same with --any-nan, which treats NaNs alike\n" : "\n";
  }
  out += fmt::format("seed {} (replay with --seed {}), {} on {} special and {} random {}\n", r.seed, r.seed,
                     format::counted(r.callbacks_compared, "callback"), r.special_cases, r.random_cases,
                     r.special_cases + r.random_cases == 1 ? "case" : "cases");
  if (r.any_nan) out += "NaN payloads and signs in double outputs are not compared (--any-nan)\n";
  out += fmt::format("A  {}\nB  {}\n", a, b);
  std::optional<Group> current;
  for (const auto& d : r.differences) {
    // current is empty at first, which compares unequal to any group, so the first difference gets
    // its heading too.
    if (current != d.group) out += group_name(d.group) + "\n";
    current = d.group;
    if (d.example) {
      const auto& e = *d.example;
      // The tox_is_finite calls are compared on the special cases alone, so the random ones must
      // not count in their total.
      const std::size_t total = d.group == Group::values ? r.special_cases + r.random_cases : r.special_cases;
      const std::string blocks =
          d.at_least ? fmt::format(" (in {} of {} blocks of {})", d.differing_blocks, d.blocks, Blocks(total).per_block)
                     : "";
      out += fmt::format("  {}: differs{} on {}{} of {}{}, first on {}\n", d.what,
                         d.nan_payloads_only ? " only in NaN payloads" : "", d.at_least ? "at least " : "",
                         d.differing_cases, format::counted(total, "case"), blocks, case_label(e));
      if (d.group == Group::values) {
        out += fmt::format("    A  {}\n    B  {}\n", output_text(e.a), output_text(e.b));
      } else {
        out += fmt::format("    A  {} call{}\n    B  {} call{}\n", e.finite_a, e.finite_a == 1 ? "" : "s", e.finite_b,
                           e.finite_b == 1 ? "" : "s");
      }
      // One command for each module, since the same inputs need different options where the
      // variable counts or parameter names differ.
      out += fmt::format("    replay  {}\n", replay_command(a, eval_arguments(e.inputs, r.variables_a, r.names_a)));
      out += fmt::format("            {}\n", replay_command(b, eval_arguments(e.inputs, r.variables_b, r.names_b)));
      continue;
    }
    // Differences without an example, such as those of declarations and setup, carry their text in
    // a and b.
    out += fmt::format("  {}\n", d.what);
    if (d.a.empty()) out += "    A  (nothing)\n";
    for (const auto& l : d.a) out += fmt::format("    A  {}\n", l);
    if (d.b.empty() && d.callback) out += "    B  (nothing)\n";
    if (d.b.empty() && !d.callback) out += "    B  (nothing)\n";
    for (const auto& l : d.b) out += fmt::format("    B  {}\n", l);
  }
  return out;
}

namespace {

nlohmann::json double_with_bits(double v) {
  // JSON has no numbers for NaN or infinity, so the bits are given beside the value.
  return {{"value", format::json_double(v)}, {"bits", format::format_bits(v)}};
}

nlohmann::json output_json(const Output& o) {
  std::string hex;
  for (std::size_t i = 0; i < o.written; ++i) hex += fmt::format("{:02x}", o.bytes[i]);
  nlohmann::json j{{"bytes", o.written}, {"hex", hex}};
  // Mirrors output_text() for doubles; other sizes have only the hex string, without the int32
  // reading the text offers.
  if (o.written > 0 && o.written % 8 == 0) {
    nlohmann::json values = nlohmann::json::array();
    for (std::size_t i = 0; i < o.written; i += 8) {
      double v;
      std::memcpy(&v, o.bytes.data() + i, 8);
      values.push_back(double_with_bits(v));
    }
    j["doubles"] = values;
  }
  return j;
}

nlohmann::json inputs_json(const Report& r, const Case& c) {
  nlohmann::json variables = nlohmann::json::array(), block = nlohmann::json::array();
  // Stops at the shape's count rather than the vector's size, which leaves out the zero room past
  // the variables.
  for (std::size_t i = 0; i < r.shape.variables; ++i) variables.push_back(double_with_bits(c.variables[i]));
  for (double v : c.block) block.push_back(double_with_bits(v));
  return {{"variables", variables}, {"block", block}, {"mode", c.integers[0]}};
}

}  // namespace

nlohmann::json report_json(const Report& r) {
  nlohmann::json differences = nlohmann::json::array();
  for (const auto& d : r.differences) {
    nlohmann::json j{{"group", group_name(d.group)}, {"what", d.what}, {"a", d.a}, {"b", d.b}};
    if (d.callback) j["callback"] = key_name(*d.callback);
    // The keys added here exist only for differences with an example, and some only for the values
    // group. A consumer has to test for them instead of expecting them in each entry.
    if (d.example) {
      const auto& e = *d.example;
      j["differing_cases"] = d.differing_cases;
      j["at_least"] = d.at_least;
      if (d.group == Group::values) {
        j["differing_blocks"] = {{"differ", d.differing_blocks}, {"of", d.blocks}};
        j["nan_payloads_only"] = d.nan_payloads_only;
      }
      j["case"] = {{"index", e.case_index}, {"special", e.special}, {"inputs", inputs_json(r, e.inputs)}};
      // The same options as in the text report's replay lines, without the command and the module
      // path.
      j["eval_arguments"] = {{"a", eval_arguments_text(eval_arguments(e.inputs, r.variables_a, r.names_a))},
                             {"b", eval_arguments_text(eval_arguments(e.inputs, r.variables_b, r.names_b))}};
      if (d.group == Group::values) {
        j["a_output"] = output_json(e.a);
        j["b_output"] = output_json(e.b);
      } else {
        j["a_calls"] = e.finite_a;
        j["b_calls"] = e.finite_b;
      }
    }
    differences.push_back(std::move(j));
  }
  return {{"format", compare_format},
          {"same", r.same()},
          {"difference_count", r.differences.size()},
          {"seed", r.seed},
          {"special_cases", r.special_cases},
          {"random_cases", r.random_cases},
          {"callbacks_compared", r.callbacks_compared},
          {"any_nan", r.any_nan},
          {"parameters", {{"a", r.names_a}, {"b", r.names_b}}},
          {"differences", differences}};
}

}  // namespace vorsa::compare
