#include "cli_common.h"

namespace vorsa::cli {

std::vector<Command> add_simulate_commands(CLI::App&) { return {}; }

}  // namespace vorsa::cli
