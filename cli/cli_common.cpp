/*
 * Registers the options that subcommands share and runs a command's body in a child process. Most
 * options only store text in strings the caller owns; the memory limit and the run limit are
 * handed to contain while the command line is parsed, so they are in place before a run starts.
 * run_contained() gives the child's std::cout and std::cerr string buffers, carries the status and
 * both texts back through the Codec of CommandResult, and prints them in the parent.
 */
#include "cli_common.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "contained.h"
#include "output_file.h"

namespace vorsa::cli {

// `seconds` stays text here and empty means not given; run_contained() parses it. This also adds
// --memory-limit and --run-timeout, so a command must not call add_memory_limit_option() as well:
// CLI11 throws when an option name is added twice.
void add_timeout_option(CLI::App* app, std::string& seconds) {
  app->add_option("--timeout", seconds,
                  "time limit in seconds of each call into the module, in a child process (default " +
                      contain::format_seconds(contain::default_time_limit) + ")")
      ->type_name("SECONDS");
  add_memory_limit_option(app);
}

void add_memory_limit_option(CLI::App* app) {
  app->add_option_function<std::string>(
         "--memory-limit",
         [](const std::string& text) {
           // A ValidationError is a CLI::ParseError, which run() in main.cpp reports as a usage
           // mistake. A bare std::invalid_argument would pass it by and end up as "the tool
           // failed".
           try {
             contain::set_memory_limit(contain::parse_memory_limit(text));
           } catch (const std::invalid_argument& e) {
             throw CLI::ValidationError("--memory-limit", e.what());
           }
         },
         "how much memory the module's child may take, all of it counted (address space, files it writes, memory "
         "files), in bytes with K, M, G or T, 0 for no limit (default half the physical memory)")
      ->type_name("BYTES");
  app->add_option_function<std::string>(
         "--run-timeout",
         [](const std::string& text) {
           try {
             contain::set_run_time_limit(contain::parse_time_limit(text));
           } catch (const std::invalid_argument& e) {
             throw CLI::ValidationError("--run-timeout", e.what());
           }
         },
         "time limit in seconds of each contained run as a whole (default none)")
      ->type_name("SECONDS");
}

void add_allow_missing_flag(CLI::App* app, bool& allow) {
  app->add_flag("--allow-missing", allow,
                "take the parameters the module asks for and that are not given as +0 (otherwise an error)");
}

CLI::Option* add_module_operand(CLI::App* app, std::string& module) {
  return app->add_option("MODULE", module, "the module file (.so) to load")->type_name("FILE")->required();
}

void add_parameter_options(CLI::App* app, std::vector<std::string>& params, std::string& params_file) {
  app->add_option("--param", params, "a parameter, NAME=VALUE (repeatable)")->type_name("NAME=VALUE");
  app->add_option("--params", params_file, "a JSON file of parameters: an object {\"NAME\": VALUE, ...}")
      ->type_name("FILE");
}

namespace {

// What a command's contained body hands back: its exit status and what it
// wrote to std::cout and std::cerr.
struct CommandResult {
  int status = exit_ok;
  std::string out, err;
};

}  // namespace
}  // namespace vorsa::cli

template <>
struct vorsa::contain::Codec<vorsa::cli::CommandResult> {
  // The fields carry no names, so read() must take them in the order they are written here:
  // status, out, err.
  static void write(ResultWriter& w, const cli::CommandResult& r) { w.integer(r.status).text(r.out).text(r.err); }
  static cli::CommandResult read(ResultReader& r) {
    cli::CommandResult c;
    c.status = static_cast<int>(r.integer(0, 255));
    c.out = r.text();
    c.err = r.text();
    return c;
  }
};

namespace vorsa::cli {

int run_contained(const std::string& module, const std::string& timeout_seconds, const std::function<int()>& body,
                  const std::function<void(int)>& before_output, Progress* progress) {
  contain::Options options;
  if (progress) options.progress = [progress](double done, double total) { progress->update(done, total); };
  // Parsed before the child is started, so a bad --timeout is a UsageError without the module
  // having been loaded.
  if (!timeout_seconds.empty()) {
    try {
      options.time_limit = contain::parse_time_limit(timeout_seconds);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--timeout: ") + e.what());
    }
  }
  CommandResult result;
  try {
    result = contain::call<CommandResult>(
        [&] {
          std::ostringstream out, err;
          // Only the C++ streams are redirected. Output written straight to file descriptors 1 and
          // 2 does not land in these strings.
          std::cout.rdbuf(out.rdbuf());
          std::cerr.rdbuf(err.rdbuf());
          int status = exit_ok;
          try {
            // The handlers below write to `err`, which also backs std::cerr, so the message
            // follows whatever the body had already printed there. An exception of another type
            // leaves this lambda and is contain::call()'s to deal with.
            status = body();
          } catch (const UsageError& e) {
            err << "error: " << e.what() << "\n";
            status = exit_usage;
          } catch (const host::LoadError& e) {
            err << "error: " << e.what() << "\n";
            status = exit_usage;
          } catch (const OutputError& e) {
            err << "error: " << e.what() << "\n";
            status = exit_usage;
          }
          std::cout.flush();
          std::cerr.flush();
          return CommandResult{status, out.str(), err.str()};
        },
        options);
  } catch (const contain::Failure& e) {
    if (progress) progress->finish();
    std::cerr << "error: " << module << ": " << e.what() << "\n";
    return exit_module;
  }
  if (progress) progress->finish();
  std::cerr << result.err;
  std::cerr.flush();
  // Called for a nonzero status too, so the callback has to look at the status itself; after a
  // contain::Failure it is not called. If it throws, nothing has gone to stdout yet.
  if (before_output) before_output(result.status);
  write_stdout(result.out);
  return result.status;
}

}  // namespace vorsa::cli
