// vorsa: the command-line tool on the stand-in host. Subcommands describe,
// evaluate, run and check modules built for the host.
#include <cstdio>
#include <iostream>

#include "cli_common.h"
#include "declaration.h"

int main(int argc, char** argv) {
  using namespace vorsa::cli;
  CLI::App app{"Loads modules built for the host into a stand-in host, and describes, evaluates, runs and checks them.",
               "vorsa"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every subcommand");

  std::vector<Command> commands;
  for (auto* add : {add_inspect_commands, add_simulate_commands, add_check_commands})
    for (auto& c : add(app)) commands.push_back(std::move(c));

  auto* help = app.add_subcommand("help", "Print the help of a subcommand");
  std::string topic;
  help->add_option("SUBCOMMAND", topic, "the subcommand");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n";
    std::cerr << "Run 'vorsa --help' for usage.\n";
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
      return c.run();
    } catch (const UsageError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const vorsa::declaration::DeclarationError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    } catch (const vorsa::host::LoadError& e) {
      std::cerr << "error: " << e.what() << "\n";
      return exit_usage;
    }
  }
  return exit_usage;
}
