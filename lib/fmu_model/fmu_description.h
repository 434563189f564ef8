// What one FMU of a module is: the module file it carries, its token, the
// start values, and the variables with their value references. Written once
// here and used by the exporter (which writes modelDescription.xml and the
// start file from it) and by the FMU's binary (which reads the start file
// and serves the variables by these value references).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa::fmu_model {

// The two versions of the standard an FMU is made for.
enum class FmiVersion { v2 = 2, v3 = 3 };

// The folder of binaries/ the FMU's binary and what it carries live in.
std::string_view platform_folder(FmiVersion version);  // "x86_64-linux", "linux64"

// What a variable is to the tank.
enum class VariableRole { time, level, derivative, flow, inflow, parameter };

struct Variable {
  std::string name;         // "level", "der(level)", "inflow1", "Sodtok"
  std::uint32_t reference;  // its value reference
  VariableRole role;
  std::size_t index = 0;  // which inflow or parameter
  std::string unit;       // "m", "m2", "m/s", "m3/s", "m/s2"; empty: none
  std::string description;
};

// One parameter the module asks for, with its start value and what it is to
// the tank (unit and description; empty when the tank's equations do not
// read it).
struct Parameter {
  std::string name;
  double start = 0.0;
  std::string unit;
  std::string description;
  bool read_by_tank = false;  // equation 0 or 1 changes with it
  // A variable of the FMU. One that is not (no equation reads it) is still
  // given to the module, at its start value, but has no value reference.
  bool described = true;
};

// What an importer is offered to run first: from the start time to a stop
// time in which the tank shows what it does, at this relative tolerance and
// communication step.
struct DefaultExperiment {
  double start_time = 0.0;
  double stop_time = 0.0;  // 0: none given
  double tolerance = 0.0;
  double step_size = 0.0;  // 0: none given
};

struct FmuModel {
  std::string identifier;   // a C identifier from the module's name: "dolvy"
  std::string module_file;  // the module's file name inside the archive (module_file_name)
  std::string component;    // "Vorsa.dolvy"
  std::string token;        // from the module file's bytes (token_of)
  std::vector<Parameter> parameters;
  double level0 = 0.0;
  std::vector<double> inflows;  // one start value per inflow of the tank
  // The level's nominal in modelDescription.xml, from the start values
  // (tank::level_nominal); the binary works its own out at initialization.
  double level_nominal = 1.0;
  // For modelDescription.xml only; the binary does not read it.
  DefaultExperiment experiment;  // A contained FMU (vorsa fmu --contained): the binary runs the module in a
  // child process, each call into it within this limit.
  bool contained = false;
  std::uint64_t call_time_limit_ms = 0;
};

// The value references: time, level, der(level), flow, then the inflows in
// variable order, then the parameters in the order of `parameters`, the
// described ones only (the exporter puts them first, so that the references
// of the variables are consecutive).
inline constexpr std::uint32_t time_reference = 0, level_reference = 1, derivative_reference = 2, flow_reference = 3,
                               first_inflow_reference = 4;

// Every variable of an FMU with `inflows` inflows and these parameters, in
// value-reference order (the reference is the position).
std::vector<Variable> variables(const FmuModel& description);

// What a value reference names, or nothing: the role and which inflow or
// parameter. Cheap, and inline: the binary looks up every value reference
// through it.
struct Slot {
  VariableRole role;
  std::size_t index = 0;
};
inline std::optional<Slot> slot_at(const FmuModel& description, std::uint32_t reference) {
  switch (reference) {
    case time_reference:
      return Slot{VariableRole::time};
    case level_reference:
      return Slot{VariableRole::level};
    case derivative_reference:
      return Slot{VariableRole::derivative};
    case flow_reference:
      return Slot{VariableRole::flow};
    default:
      break;
  }
  const std::size_t m = description.inflows.size(), n = description.parameters.size();
  const std::size_t k = reference - first_inflow_reference;
  if (k < m) return Slot{VariableRole::inflow, k};
  if (k - m < n && description.parameters[k - m].described) return Slot{VariableRole::parameter, k - m};
  return std::nullopt;
}

// The variable a value reference names (with its name, unit and
// description), or nothing.
std::optional<Variable> variable_at(const FmuModel& description, std::uint32_t reference);

// Refuses (std::invalid_argument, naming it) a name no FMI variable may
// have: empty, not UTF-8, or with a control character (below U+0020, U+007F
// or U+0080 to U+009F) or a non-character U+FFFE or U+FFFF, which an XML
// document cannot hold or a flat name may not have. And two variables of one
// name: a parameter named as one of the tank's own variables (time, level,
// der(level), flow, an inflow), or a parameter the module asks for twice.
// Every parameter is named, described or not: the start file carries them
// all.
void require_valid_names(const FmuModel& description);

// "dolvy" from "dolvy_module.so" (the name up to "_module" or the first dot),
// every character that may not be in a C identifier replaced by '_', and a
// leading '_' when it would start with a digit.
std::string identifier_of(std::string_view file_name);

// A contained FMU's child program, beside the binary.
inline constexpr const char* contained_child_program = "vorsa_fmu_child";

// The module's name in the archive, beside the binary: "<identifier>_module.so".
std::string module_file_name(std::string_view identifier);

// The instantiation token (GUID) of a module file's bytes:
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" from their 128-bit XXH3 hash.
std::string token_of(std::string_view bytes);

// Reads a whole file; throws std::runtime_error naming it and the reason.
std::string read_file(const std::filesystem::path& path);

// The start file the binary reads, beside itself: "<identifier>.start.json".
std::string start_file_name(std::string_view identifier);
// Its text (JSON; doubles by their bits, so every value survives exactly) and
// back. parse_start_file throws std::runtime_error for anything malformed.
std::string start_file_text(const FmuModel& description);
FmuModel parse_start_file(std::string_view text);

}  // namespace vorsa::fmu_model
