#include "export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "archive.h"
#include "check_run.h"
#include "checks.h"
#include "contained.h"
#include "documentation.h"
#include "errors.h"
#include "fmu_description.h"
#include "format.h"
#include "host.h"
#include "inputs.h"
#include "integrate.h"
#include "loader.h"
#include "model_description.h"
#include "output_file.h"
#include "physical.h"
#include "probe.h"
#include "rules.h"
#include "soname.h"
#include "tank.h"
#include "tank_runs.h"

namespace vorsa::fmu_export {

namespace {

// What the child hands back: the result, or the refusal it met.
struct Exported {
  enum Kind { ok = 0, bad_input = 1, output_error = 2 };
  int kind = ok;
  std::string message;  // for a refusal
  ExportResult result;
};

}  // namespace
}  // namespace vorsa::fmu_export

template <>
struct vorsa::contain::Codec<vorsa::fmu_export::Exported> {
  static void write(ResultWriter& w, const fmu_export::Exported& e) {
    w.integer(e.kind)
        .text(e.message)
        .text(e.result.summary)
        .integer(static_cast<std::int64_t>(e.result.warnings.size()));
    for (const auto& warning : e.result.warnings) w.text(warning);
  }
  static fmu_export::Exported read(ResultReader& r) {
    fmu_export::Exported e;
    e.kind = static_cast<int>(r.integer(fmu_export::Exported::ok, fmu_export::Exported::output_error));
    e.message = r.text();
    e.result.summary = r.text();
    const auto n = r.integer(0, 16);
    for (std::int64_t i = 0; i < n; ++i) e.result.warnings.push_back(r.text());
    return e;
  }
};

namespace vorsa::fmu_export {

using inputs::ParameterSources;
using inputs::parse_double;
using inputs::UsageError;
using output::OutputError;
using output::OutputFile;

namespace fs = std::filesystem;
using fmu_model::FmiVersion;
using fmu_model::FmuModel;

// Set by fmu/CMakeLists.txt: the staged binary's name, the build tree's folder.
#ifndef VORSA_FMU_RUNTIME_FILE
#error "VORSA_FMU_RUNTIME_FILE must name the staged FMU binary"
#endif

fs::path binaries_directory(const fs::path& anchor, std::string_view installed_relative) {
  const fs::path installed = anchor / installed_relative;
  std::error_code ec;
  if (fs::is_regular_file(installed / VORSA_FMU_RUNTIME_FILE, ec)) return installed;
  const fs::path built = VORSA_FMU_BINARIES_BUILD;
  if (fs::is_regular_file(built / VORSA_FMU_RUNTIME_FILE, ec)) return built;
  throw UsageError(fmt::format("the FMU binary {} is neither in {} nor in {}", VORSA_FMU_RUNTIME_FILE,
                               installed.string(), built.string()));
}

namespace {

// Each parameter's unit and description, from what the tank's equations
// make of it (tank::tank_parameter_roles), with every start value that is not
// positive taken as 1.
DrainFigures describe_parameters(const host::Declaration& declaration, const host::ParameterSet& given, FmuModel& d) {
  DrainFigures figures{.level0 = d.level0};
  host::ParameterSet base = given;
  for (const auto& p : d.parameters)
    if (!(p.start > 0.0)) base.set(p.name, 1.0);
  const auto roles = tank::tank_parameter_roles(declaration, base);
  for (auto& p : d.parameters) {
    const auto found = std::find_if(roles.begin(), roles.end(), [&](const auto& r) { return r.name == p.name; });
    p.read_by_tank = found != roles.end();
    if (!p.read_by_tank) {
      p.description = "asked for by the module; the tank's equations do not read it";
      continue;
    }
    switch (found->role) {
      case tank::ParameterRole::tank_area:
        figures.tank_area = p.start;
        p.unit = "m2";
        p.description = "the tank's cross-section area";
        break;
      case tank::ParameterRole::opening_area:
        figures.opening_area = p.start;
        p.unit = "m2";
        p.description = "the area of the opening the tank drains through";
        break;
      case tank::ParameterRole::gravity:
        figures.gravity = p.start;
        p.unit = "m/s2";
        p.description = "the acceleration of gravity";
        break;
      case tank::ParameterRole::other:
        p.description = "read by the tank's equations";
        break;
    }
  }
  return figures;
}

// The regular files of a folder, in name order.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A number rounded up to two significant digits: 76.68 to 77, 0.1234 to
// 0.13.
double two_digits_up(double x) {
  const double unit = std::pow(10.0, std::floor(std::log10(x)) - 1.0);
  return std::ceil(x / unit * (1.0 - 1e-12)) * unit;
}

// The largest of 1, 2 and 5 times a power of ten that is at most x.
double round_step_down(double x) {
  const double power = std::pow(10.0, std::floor(std::log10(x)));
  for (const double m : {5.0, 2.0, 1.0})
    if (m * power <= x) return m * power;
  return power;
}

// What an importer runs first: the tank settling (tank::settling_time) with
// a fifth more as a margin, at a tolerance an importer's variable-step
// solver meets easily, in a few hundred communication steps. No stop time
// where the tank's time scale is not one simulate would take.
fmu_model::DefaultExperiment default_experiment(const tank::Tank& tank, double level0,
                                                const std::vector<double>& inflows) {
  constexpr double margin = 1.2, tolerance = 1e-6, steps = 500.0;
  fmu_model::DefaultExperiment e;
  e.tolerance = tolerance;
  const double settling = tank::settling_time(tank, level0, inflows);
  if (!(settling > 0.0)) return e;
  const double stop = two_digits_up(margin * settling);
  try {
    tank::require_stop_time(stop);
    tank::require_output_interval(round_step_down(stop / steps));
  } catch (const tank::ModelError&) {
    return e;
  }
  e.stop_time = stop;
  e.step_size = round_step_down(stop / steps);
  return e;
}

FmiVersion version_of(const std::string& text) {
  if (text == "3") return FmiVersion::v3;
  if (text == "2") return FmiVersion::v2;
  throw UsageError(fmt::format("{} is 3 or 2, not '{}'", errors::spelled(errors::Option::fmi_version), text));
}

ExportResult export_here(const ExportRequest& r, const ParameterSources& sources, FmiVersion version, double level0,
                         const std::vector<double>& inflows, const fs::path& binaries, OutputFile& out,
                         std::chrono::milliseconds call_limit) {
  ExportResult result;
  const std::string bytes = fmu_model::read_file(r.module);
  auto module = host::Module::open(r.module);
  const auto declaration = module.declare();
  const auto names = host::requested_parameter_names(declaration);
  const auto unread = host::unread_parameters(declaration, names);
  const auto is_unread = [&](const std::string& name) {
    return std::find(unread.begin(), unread.end(), name) != unread.end();
  };

  FmuModel d;
  d.identifier = fmu_model::identifier_of(fs::path(r.module).filename().string());
  d.module_file = fmu_model::module_file_name(d.identifier);
  d.token = fmu_model::token_of(bytes);
  d.contained = r.contained;
  if (r.contained) d.call_time_limit_ms = static_cast<std::uint64_t>(call_limit.count());
  // The variables an equation reads first, then those left out of the
  // description: the variables' value references are consecutive.
  for (const bool described : {true, false})
    for (const auto& name : names)
      if ((r.keep_unused || !is_unread(name)) == described)
        d.parameters.push_back({name, 0.0, "", "", false, described});
  try {
    fmu_model::require_valid_names(d);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  // These are the FMU's start values: those an equation reads must be given
  // as to every command, or all taken as +0 when allowed.
  const auto parameters =
      inputs::gather_parameters(sources, names,
                                {.allowed = r.allow_missing, .unread = r.allow_missing ? names : unread});
  std::optional<tank::Tank> tank;
  try {
    tank.emplace(tank::open_tank(declaration, parameters, r.module));
    tank::require_inflow_count(tank->layout(), inflows.size());
  } catch (const tank::ModelError& e) {
    throw UsageError(e.what());
  }
  const auto& layout = tank->layout();

  d.component = layout.component.empty() ? d.identifier : layout.component;
  for (auto& p : d.parameters) {
    const double* given = parameters.find(p.name);
    p.start = given ? *given : 0.0;  // not given: +0, as in every command
    if (!std::isfinite(p.start))
      throw UsageError(fmt::format("parameter {} is {}: a start value must be finite", p.name, p.start));
  }
  d.level0 = level0;
  d.inflows.assign(layout.inflows.size(), 0.0);
  std::copy(inflows.begin(), inflows.end(), d.inflows.begin());
  const DrainFigures figures = describe_parameters(declaration, parameters, d);
  d.level_nominal = tank::level_nominal(*tank, level0, d.inflows);
  d.experiment = default_experiment(*tank, level0, d.inflows);

  // Start values the FMU's initialization will refuse are still start
  // values: an importer may set others. Said, not refused.
  if (auto failure = tank->assertion())
    result.warnings.push_back("with these start values the FMU's initialization fails: " +
                              tank::assertion_sentence(*failure));
  else
    try {
      tank::require_physical_parameters(declaration, parameters, *tank, true);
    } catch (const tank::ModelError& e) {
      result.warnings.push_back(fmt::format("with these start values the FMU's initialization fails: {}", e.what()));
    }

  // The binaries as staged (stripped; with --debug, as built), the one the
  // importer loads renamed to <identifier>.so and given that soname, the
  // module beside them; the start file in resources/; the index page and the
  // licences of what the binaries link in documentation/; the picture of
  // the drain as model.png.
  const std::string platform = fmt::format("binaries/{}/", fmu_model::platform_folder(version));
  const std::string binary_name = d.identifier + ".so";
  const fs::path from = r.debug ? binaries / "debug" : binaries;
  std::vector<ArchiveEntry> entries;
  entries.push_back({"modelDescription.xml", model_description_xml(d, version)});
  std::string binary = fmu_model::read_file(from / VORSA_FMU_RUNTIME_FILE);
  try {
    set_soname(binary, VORSA_FMU_SONAME_PLACEHOLDER, binary_name);
  } catch (const std::runtime_error& e) {
    throw UsageError(fmt::format("the FMU's binary cannot be named {}: {}", binary_name, e.what()));
  }
  entries.push_back({platform + binary_name, std::move(binary), true});
  for (const auto& lib : files_in(from)) {
    const auto name = lib.filename().string();
    if (name == VORSA_FMU_RUNTIME_FILE) continue;
    if (name == binary_name || name == d.module_file)
      throw UsageError(
          fmt::format("the module's name gives the FMU's binary or module the name of the library {} it "
                      "carries: rename the module",
                      name));
    entries.push_back({platform + name, fmu_model::read_file(lib), true});
  }
  entries.push_back({platform + d.module_file, bytes, true});
  // A contained FMU's child program, where the model binary finds it.
  if (r.contained) {
    if (d.module_file == fmu_model::contained_child_program)
      throw UsageError(
          fmt::format("the module's name gives it the name of the FMU's program {}: rename the module", d.module_file));
    entries.push_back({platform + fmu_model::contained_child_program,
                       fmu_model::read_file(from / "contained" / fmu_model::contained_child_program), true});
  }
  entries.push_back({"resources/" + fmu_model::start_file_name(d.identifier), fmu_model::start_file_text(d)});
  std::vector<std::string> licences;
  for (const auto& file : files_in(binaries / "licences")) {
    licences.push_back(file.filename().string());
    entries.push_back({"documentation/licences/" + licences.back(), fmu_model::read_file(file)});
  }
  entries.push_back({"documentation/index.html", documentation_html(d, licences)});
  try {
    entries.push_back({"model.png", drain_png(figures), false, true});
  } catch (const std::runtime_error& e) {
    throw OutputError(e.what());
  }
  const std::string archive = zip_archive(entries);
  out.write(std::span<const char>(archive.data(), archive.size()));
  out.flush();
  const auto described = static_cast<std::size_t>(
      std::count_if(d.parameters.begin(), d.parameters.end(), [](const auto& p) { return p.described; }));
  const std::size_t left_out = d.parameters.size() - described;
  result.summary = fmt::format("wrote {} (FMI {}.0, Model Exchange and Co-Simulation{}): {} as {}, {}{}, {}",
                               r.output_file, static_cast<int>(version),
                               r.contained ? fmt::format(", the module in a child process, {} a call",
                                                         contain::format_seconds(call_limit))
                                           : "",
                               d.component, d.identifier, format::counted(described, "parameter"),
                               left_out == 0 ? "" : fmt::format(" ({} that no equation reads left out)", left_out),
                               format::counted(d.inflows.size(), "inflow"));
  return result;
}

// vorsa check's set of checks on the module, each in a child of its own
// with a fresh host, recording (which the checks read) on for the run.
void require_checks(const std::string& module) {
  check::RunOptions options;
  // A sanitizer build instruments its modules, which breaks by design the
  // file rules on their libraries, imports and initialisers
  // (VORSA_INSTRUMENTED_RULES, empty in every other build): the rest hold.
  std::vector<std::string> instrumented;
  std::string_view ids = VORSA_INSTRUMENTED_RULES;
  while (!ids.empty()) {
    const std::size_t comma = std::min(ids.find(','), ids.size());
    instrumented.push_back("^" + std::string(ids.substr(0, comma)) + "$");
    ids.remove_prefix(std::min(comma + 1, ids.size()));
  }
  options.checks = check::select_checks({}, instrumented);
  check::RunHooks hooks;
  hooks.in_child = [] { host::host().reset(); };
  const bool was_recording = host::host().recording();
  host::host().set_recording(true);
  check::Tally tally;
  std::vector<check::ModuleRun> runs;
  try {
    runs = check::run_checks({module}, {}, options, tally, hooks);
  } catch (const check::LoadFailed& e) {
    host::host().set_recording(was_recording);
    throw ChecksFailed(fmt::format("{} does not load for its conformance checks: {}", module, e.what()), {});
  }
  host::host().set_recording(was_recording);
  if (tally.failed == 0) return;
  std::vector<std::string> failed;
  std::string listed;
  for (std::size_t k = 0; k < runs[0].outcomes.size(); ++k) {
    const auto& outcome = runs[0].outcomes[k];
    if (outcome.status == check::Status::pass || outcome.status == check::Status::skip) continue;
    failed.push_back(options.checks[k]->id);
    listed += fmt::format("{}{} {} ({})", listed.empty() ? "" : ", ", check::status_name(outcome.status),
                          options.checks[k]->id, outcome.reason);
  }
  throw ChecksFailed(fmt::format("{} fails its conformance checks, so no FMU is written: {}; {}", module, listed,
                                 tally.sentence()),
                     std::move(failed));
}

}  // namespace

ExportResult export_fmu(const ExportRequest& r, const fs::path& binaries) {
  const FmiVersion version = version_of(r.fmi_version);
  if (r.output_file.empty() || r.output_file == "-")
    throw UsageError(fmt::format("{}: give the FMU a file name (an archive is not written to stdout)",
                                 errors::spelled(errors::Option::output_file)));
  // The start values keep the rules a run's values keep (rules.h).
  const auto as_usage = [](auto&& rule) {
    try {
      rule();
    } catch (const tank::ModelError& e) {
      throw UsageError(e.what());
    }
  };
  const double level0 = parse_double(r.level0, "initial level");
  as_usage([&] { tank::require_initial_level(level0); });
  std::vector<double> inflows;
  for (const auto& q : r.inflows) {
    const double value = parse_double(q, "inflow");
    as_usage([&] { tank::require_inflow(value); });
    inflows.push_back(value);
  }
  // Read here, before the module runs in the child: what it does there
  // (change directory) cannot change what the user named.
  const auto sources = inputs::read_parameter_sources(r.params, r.params_file);
  output::check_output_paths({{std::string(errors::spelled(errors::Option::output_file)), r.output_file}},
                             {r.module, r.params_file}, "");
  contain::Options options;
  if (!r.timeout.empty()) {
    try {
      options.time_limit = contain::parse_time_limit(r.timeout);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string(errors::spelled(errors::Option::timeout)) + ": " + e.what());
    }
  }
  OutputFile out(r.output_file);
  auto exported = contain::call<Exported>(
      [&] {
        // A fresh host: this process may have loaded and declared the same
        // module already (Python), and the child declares it anew.
        host::host().reset();
        Exported e;
        try {
          e.result = export_here(r, sources, version, level0, inflows, binaries, out, options.time_limit);
        } catch (const UsageError& error) {
          e = {Exported::bad_input, error.what(), {}};
        } catch (const host::LoadError& error) {
          e = {Exported::bad_input, error.what(), {}};
        } catch (const OutputError& error) {
          e = {Exported::output_error, error.what(), {}};
        }
        return e;
      },
      options);
  if (exported.kind == Exported::bad_input) throw UsageError(exported.message);
  if (exported.kind == Exported::output_error) throw OutputError(exported.message);
  if (r.check)
    require_checks(r.module);
  else
    exported.result.warnings.push_back(
        "the module's conformance checks were not run: an FMU of a module that fails them may crash its importer or "
        "give wrong answers");
  out.commit();
  return exported.result;
}

}  // namespace vorsa::fmu_export
