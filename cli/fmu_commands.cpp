// vorsa fmu: a module as an FMU (export.h).
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli_common.h"
#include "contained.h"
#include "export.h"

namespace vorsa::cli {

namespace {

// The folder of the running vorsa.
std::filesystem::path own_folder() {
  // /proc/self/exe is Linux's link to the running executable, so the result depends neither on the
  // current directory nor on argv[0]: /opt/vorsa/bin/vorsa gives /opt/vorsa/bin. With the
  // error_code overload a failed lookup does not throw but falls back to ".", the current
  // directory.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : self.parent_path();
}

}  // namespace

std::vector<Command> add_fmu_commands(CLI::App& app) {
  // CLI11 writes straight into the request that export_fmu() takes. It is shared with the lambda
  // below, which runs long after this function has returned.
  auto o = std::make_shared<fmu_export::ExportRequest>();
  auto* cmd = app.add_subcommand("fmu",
                                 "Make an FMU (FMI 3.0 or 2.0, Model Exchange and Co-Simulation) of a tank module: the "
                                 "module itself inside, "
                                 "running under the stand-in host, with the given values as start values");
  cmd->add_option("MODULE", o->module, "the module file (.so)")->required();
  cmd->add_option("-o,--output-file", o->output_file, "the FMU to write (.fmu)")->type_name("FILE")->required();
  // Compared as text while parsing: "3.0" is refused, and without the option the request keeps its
  // own default.
  cmd->add_option("--fmi-version", o->fmi_version, "3 (default) or 2")->check(CLI::IsMember({"3", "2"}));
  cmd->add_option("--param", o->params, "a parameter's start value, NAME=VALUE (repeatable)");
  cmd->add_option("--params", o->params_file, "a JSON file of parameters, {\"NAME\": VALUE, ...}");
  cmd->add_option("--level0", o->level0, "the level's start value, zero or positive (default 0)");
  cmd->add_option("--inflow", o->inflows, "an inflow's start value, once per inflow in variable order (default 0)");
  cmd->add_flag("--contained", o->contained,
                "run the module in a child process of the importer: its crash, hang (--timeout a call) or exit is "
                "an error of the FMI call");
  cmd->add_flag("--debug", o->debug, "carry the binaries with their debug information (they are stripped otherwise)");
  add_allow_missing_flag(cmd, o->allow_missing);
  cmd->add_flag("--keep-unused", o->keep_unused,
                "describe the parameters no equation reads too (otherwise they are left out of modelDescription.xml)");
  // The {false} makes the flag store false, so giving --no-check clears `check`; the field is
  // positive although the option is negative.
  cmd->add_flag("--no-check{false}", o->check,
                "write the FMU without running the module's conformance checks first (vorsa check's set; a module "
                "that fails one is refused, exit status 1)");
  // Brings --memory-limit and --run-timeout along with --timeout.
  add_timeout_option(cmd, o->timeout);
  return {{cmd,
           [o] {
             fmu_export::ExportResult result;
             try {
               // The export is called in this process, not through run_contained(), so
               // contain::Failure arrives here and is mapped below to the same message form and
               // status 3 that run_contained() uses. Types not caught here, such as UsageError, go
               // on to run() in main.cpp.
               result = fmu_export::export_fmu(*o, fmu_export::binaries_directory(own_folder(),
                                                                                  VORSA_FMU_BINARIES_FROM_BIN));
             } catch (const contain::Failure& e) {
               std::cerr << "error: " << o->module << ": " << e.what() << "\n";
               return exit_module;
             } catch (const fmu_export::ChecksFailed& e) {
               std::cerr << "error: " << e.what() << "\n";
               // Status 1, taken from the table in cli_common.h: the module ran but was refused,
               // which is neither bad input (2) nor a crash or hang (3).
               return exit_status(errors::Kind::check_failed);
             }
             // Warnings do not change the status. They are flushed before the summary is written,
             // so they come first when both streams go to the same terminal.
             for (const auto& w : result.warnings) std::cerr << "warning: " << w << "\n";
             std::cerr.flush();
             write_stdout(result.summary + "\n");
             return exit_ok;
           },
           {"vorsa fmu dolvy_module.so -o dolvy.fmu --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --level0 2",
            "vorsa fmu dolvy_module.so -o dolvy-fmi2.fmu --fmi-version 2 --param Sodtok=0.01 --param Sdolvy=1 "
            "--param g=9.81 --level0 2"}}};
}

}  // namespace vorsa::cli
