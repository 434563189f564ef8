// vorsa: the command-line tool on the stand-in host. Subcommands describe,
// evaluate, run and check modules built for the host.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli_common.h"
#include "contain.h"
#include "declaration.h"
#include "output_file.h"
#include "parameter_names.h"
#include "vorsa_version.h"

namespace {

// ", did you mean 'x'?" for the nearest of `names`, if it is near enough.
std::string suggestion(std::string_view word, const std::vector<std::string>& names) {
  const auto near = vorsa::cli::nearest_name(word, names);
  return near ? "; did you mean '" + *near + "'?" : "";
}

// Names the first unknown subcommand or option on the command line, with the
// nearest valid one, before CLI11 gives a message about something else (a
// required option missing because its name was mistyped). Empty when every
// word is known.
std::string unknown_word(CLI::App& app, int argc, char** argv) {
  if (argc < 2) return "";
  const std::string first = argv[1];
  std::vector<std::string> subcommands;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    subcommands.push_back(sub->get_name());
  if (first.empty() || first[0] == '-') return "";
  CLI::App* sub = nullptr;
  try {
    sub = app.get_subcommand(first);
  } catch (const CLI::OptionNotFound&) {
    return "unknown subcommand '" + first + "'" + suggestion(first, subcommands);
  }
  std::vector<std::string> options;
  for (const auto* o : sub->get_options())
    for (const auto& n : o->get_lnames()) options.push_back("--" + n);
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;  // values, short options, numbers like -1
    const std::string name = word.substr(0, word.find('='));
    if (std::find(options.begin(), options.end(), name) == options.end())
      return "unknown option '" + name + "' for " + first + suggestion(name, options);
  }
  return "";
}

// The examples of a help: each command line indented, under "Examples:".
std::string examples_section(const std::vector<std::string>& examples) {
  std::string s = "Examples:";
  for (const auto& e : examples) s += "\n  " + e;
  return s;
}

// What vorsa alone prints: the commands and an example of each, and where the
// rest is.
std::string short_usage(const CLI::App& app, const std::vector<vorsa::cli::Command>& commands) {
  std::string names, first;
  for (const auto& c : commands) {
    names += c.app->get_name() + ", ";
    if (!c.examples.empty()) first += "\n  " + c.examples.front();
  }
  return "Usage: vorsa COMMAND [OPTIONS] MODULE...\n" + app.get_description() + "\n\nCommands: " + names +
         "help\n\nExamples:" + first +
         "\n\n'vorsa COMMAND --help' (or 'vorsa help COMMAND') shows a command's options and more examples, "
         "'vorsa --help' every command.\n";
}

int run(int argc, char** argv) {
  using namespace vorsa::cli;
  // A closed stdin, stdout or stderr is held open on /dev/null for reading
  // only, so that no pipe or file the tool opens takes its number, and every
  // write to it fails (EBADF) and is reported instead of vanishing.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDONLY) != fd) return exit_usage;
  CLI::App app{"Loads modules built for the host into a stand-in host, and describes, evaluates, runs and checks them.",
               "vorsa"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every subcommand");
  app.set_version_flag("--version", std::string("vorsa ") + vorsa::version, "Print the version and exit");

  std::vector<Command> commands;
  for (auto* add :
       {add_inspect_commands, add_simulate_commands, add_check_commands, add_compare_commands, add_fmu_commands})
    for (auto& c : add(app)) commands.push_back(std::move(c));

  // An option given several times takes one value each time, so that none
  // takes the operands that follow it ("vorsa eval --var 4=1 MODULE").
  for (const auto& c : commands)
    for (auto* option : c.app->get_options([](const CLI::Option* o) { return o->nonpositional(); }))
      option->allow_extra_args(false);

  auto* help = app.add_subcommand("help", "Print the help of a subcommand");
  std::string topic;
  help->add_option("SUBCOMMAND", topic, "the subcommand");

  // Every help ends with its examples; vorsa --help with one of each command.
  std::vector<std::string> first_examples;
  for (const auto& c : commands) {
    const std::string footer = c.app->get_footer();
    c.app->footer((footer.empty() ? "" : footer + "\n\n") + examples_section(c.examples));
    if (!c.examples.empty()) first_examples.push_back(c.examples.front());
  }
  help->footer(examples_section({"vorsa help simulate"}));
  app.footer(examples_section(first_examples));

  // vorsa alone is a usage mistake (nothing done, exit status 2) that shows
  // how to start, not CLI11's "A subcommand is required".
  if (argc < 2) {
    std::cerr << short_usage(app, commands);
    return exit_usage;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string unknown = unknown_word(app, argc, argv);
    std::cerr << "error: " << (unknown.empty() ? std::string(e.what()) : unknown) << "\n";
    // A mistake after a subcommand's name is that subcommand's to explain.
    std::string usage = "vorsa";
    for (const auto& c : commands)
      if (argc > 1 && c.app->get_name() == argv[1]) usage += " " + c.app->get_name();
    std::cerr << "Run '" << usage << " --help' for usage.\n";
    return exit_usage;
  }

  if (help->parsed()) {
    if (topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "vorsa", CLI::AppFormatMode::Normal);
      return exit_ok;
    }
    for (const auto& c : commands)
      if (c.app->get_name() == topic) {
        std::cout << c.app->get_formatter()->make_help(c.app, c.app->get_name(), CLI::AppFormatMode::Normal);
        return exit_ok;
      }
    std::cerr << "error: no subcommand '" << topic << "'\n";
    return exit_usage;
  }

  for (const auto& c : commands) {
    if (!c.app->parsed()) continue;
    try {
      const int status = c.run();
      // What went to stdout through std::cout (check, help) is checked too.
      if (!std::cout.flush()) throw OutputError(std::string("cannot write to stdout: ") + std::strerror(errno));
      return status;
    } catch (const UsageError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const vorsa::declaration::DeclarationError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const vorsa::host::LoadError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const OutputError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const vorsa::contain::EnvironmentError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    }
  }
  return exit_usage;
}

}  // namespace

// Whatever escapes (an allocation that fails, a bug) ends the tool with a
// message and exit status 2, never with the runtime's "terminate called".
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: the tool failed: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "error: the tool failed with an exception that is not a std::exception\n";
  }
  return vorsa::cli::exit_usage;
}
