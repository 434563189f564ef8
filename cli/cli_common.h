// What every vorsa subcommand shares: the exit statuses, the contained run of
// a command's body, and the registration of the subcommands. Reading input is
// inputs.h's, printing format.h's.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "format.h"
#include "host.h"
#include "inputs.h"
#include "loader.h"
#include "output_file.h"
#include "progress.h"

namespace vorsa::cli {

// The exit status of each kind of error (errors.h), for every subcommand.
// One exception, on purpose: in check a module that crashes or hangs in a
// check is that check's failure (exit_findings); one that does not even
// load is exit_module. docs/errors.md is this table.
inline constexpr std::array<std::pair<errors::Kind, int>, 9> exit_statuses{{
    {errors::Kind::bad_input, 2},
    {errors::Kind::module, 3},
    {errors::Kind::tool, 2},
    {errors::Kind::failure, 1},
    {errors::Kind::assertion, 1},
    {errors::Kind::check_failed, 1},
    {errors::Kind::difference, 1},
    {errors::Kind::interrupted, 130},  // the shell's 128 + SIGINT: the tool ends by the signal itself
    {errors::Kind::time_limit, 3},     // a call into the module past --timeout is the module's hang
}};
constexpr int exit_status(errors::Kind kind) { return errors::lookup(exit_statuses, kind); }

inline constexpr int exit_ok = 0;
inline constexpr int exit_findings = exit_status(errors::Kind::failure);  // the assertion, a check, a difference
inline constexpr int exit_usage = exit_status(errors::Kind::bad_input);   // bad input, or the tool's own failure
inline constexpr int exit_module = exit_status(errors::Kind::module);     // the module crashed, hung or ended

// A subcommand: its CLI11 app, what runs once the command line is parsed and
// the command lines its help shows as examples (main.cpp puts them under
// "Examples:"; the first is also in the usage of vorsa alone). `run` returns
// the exit status; it may throw UsageError or LoadError. Each example runs as
// written, with status 0, in a folder holding the modules by name (a test).
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
  std::vector<std::string> examples;
};

// Adds --timeout SECONDS (the time limit of each call into the module in the
// contained run) and --memory-limit to `app`.
void add_timeout_option(CLI::App* app, std::string& seconds);

// Adds --memory-limit BYTES: how much the contained child may take
// (contain::set_memory_limit), and --run-timeout SECONDS: how long it may run
// as a whole (contain::set_run_time_limit), for every contained run of the
// command.
void add_memory_limit_option(CLI::App* app);

// --allow-missing, on every command that takes parameters: the parameters the
// module asks for and the command line does not give are +0.0 instead of an
// error.
void add_allow_missing_flag(CLI::App* app, bool& allow);

// The module operand, MODULE: the module file to load.
CLI::Option* add_module_operand(CLI::App* app, std::string& module);

// --param NAME=VALUE (repeatable) and --params FILE, a JSON file of an
// object of names to values: what every command that sets up a parameter
// block reads its parameters from (inputs.h).
void add_parameter_options(CLI::App* app, std::vector<std::string>& params, std::string& params_file);

// Runs `body` contained (contain/contained.h): in a child process with the
// time limit `timeout_seconds` (--timeout; empty for the default). What
// `body` writes to std::cout and std::cerr is handed back and written here,
// stderr first; what the module writes on its own stdout and stderr is shown
// on stderr, labelled. UsageError, LoadError and OutputError thrown by
// `body` print "error: ..." and give exit status 2. When the child crashes,
// hangs, ends by itself or writes into the result pipe, prints
// "error: MODULE: <how and in which phase>"
// and returns exit_module. Returns `body`'s exit status otherwise. Writing
// stdout is checked (OutputError).
// `before_output`, when given, runs in this process with the child's exit
// status before anything is written to stdout: where output files are
// committed. `progress`, when given, shows what the body reports with
// contain::report_progress() while it runs, and is finished before
// anything is written.
int run_contained(const std::string& module, const std::string& timeout_seconds, const std::function<int()>& body,
                  const std::function<void(int)>& before_output = {}, Progress* progress = nullptr);

// Each family of subcommands registers itself here.
std::vector<Command> add_inspect_commands(CLI::App& app);   // inspect, eval
std::vector<Command> add_simulate_commands(CLI::App& app);  // solve, simulate
std::vector<Command> add_check_commands(CLI::App& app);     // check
std::vector<Command> add_compare_commands(CLI::App& app);   // compare
std::vector<Command> add_fmu_commands(CLI::App& app);       // fmu

// Reading input (lib/inputs) and writing files (lib/output), under the
// names the commands use.
using namespace vorsa::inputs;
using namespace vorsa::output;

// The formatting helpers (format.h), under the names the commands use.
using format::format_bits;
using format::format_double;
using format::format_range;
using format::json_double;
using format::json_text;
using format::utf8_or_escaped;

}  // namespace vorsa::cli
