// Making an FMU of a module: what vorsa fmu and vorsa.export_fmu() both run.
// Nothing here prints: the result and its warnings are handed back, the
// refusals thrown, for each face to show in its own way.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa::fmu_export {

// The arguments as given on the command line (or by Python, as texts).
struct ExportRequest {
  std::string module;
  std::string output_file;
  std::string fmi_version = "3";    // "3" or "2"
  std::vector<std::string> params;  // NAME=VALUE
  std::string params_file;
  std::string level0 = "0";
  std::vector<std::string> inflows;  // one per inflow, in variable order
  std::string timeout;
  bool debug = false;  // carry the binaries with their debug information
  // Run the module's conformance checks (vorsa check's set) first and
  // refuse a module that fails one; off, the FMU is written with a warning.
  bool check = true;
  // Take the parameters that are not given as +0 (otherwise those that an
  // equation reads must be given).
  bool allow_missing = false;
  // Describe the parameters no equation reads too (otherwise they are left
  // out of modelDescription.xml, and the module gets their start values).
  bool keep_unused = false;
  // The module runs in a child process of the importer (fmu/contained_fmu.h),
  // each call into it within the time limit `timeout` gives (default
  // contain::default_time_limit).
  bool contained = false;
};

// What an export made: the sentence that says so ("wrote dolvy.fmu (FMI
// 3.0, ...)") and the warnings about it ("with these start values the
// FMU's initialization fails: ...").
struct ExportResult {
  std::string summary;
  std::vector<std::string> warnings;
};

// The module failed conformance checks: no FMU was written. what() names
// each failing check with its reason and gives the tally.
class ChecksFailed : public std::runtime_error {
 public:
  ChecksFailed(const std::string& what, std::vector<std::string> failed)
      : std::runtime_error(what), failed(std::move(failed)) {}
  std::vector<std::string> failed;  // the ids of the checks that failed, crashed or timed out
};

// The folder holding the FMU binary and the libraries it carries: under
// `anchor` (the folder of the running program) at `installed_relative` when
// the binary is there, else the build tree's. Throws UsageError when neither
// has it.
std::filesystem::path binaries_directory(const std::filesystem::path& anchor, std::string_view installed_relative);

// Reads the module contained (in a child process that starts with a fresh
// stand-in host, so that a module this process has loaded already is
// declared anew there) and writes the FMU through a temporary file beside
// the output, renamed into place only when complete. Throws
// inputs::UsageError for bad input (before the module runs or after it was
// read), ChecksFailed when request.check is on and the module fails its
// conformance checks, which run after the module was read and before the FMU
// is put in place, output::OutputError when the FMU cannot be written,
// contain::Failure when the module crashed, hung or ended the child,
// contain::EnvironmentError when no child can be started.
ExportResult export_fmu(const ExportRequest& request, const std::filesystem::path& binaries);

}  // namespace vorsa::fmu_export
