// The rule for the parameter names a caller gives a module, written once for
// the command line and the Python package: every name given must be one the
// module asks for (an unknown name is an error that lists them, with "did you
// mean" for a near one), and every name the module asks for and an equation
// reads must be given unless the caller allows the missing ones to be +0.0.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa::inputs {

// The name of `known` nearest to `name` when it is near enough to be what was
// meant: at most a third of its letters (at least two) to insert, delete or
// change, case ignored. The first of equally near ones; none when nothing is
// that near. The one rule for "did you mean": parameters, subcommands and
// options alike.
std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& known);

// The message for a name the module does not ask for:
// "unknown parameter 'Sodtk': the module asks for Sodtok, Sdolvy, g (did you mean 'Sodtok'?)"
std::string unknown_parameter_message(std::string_view name, const std::vector<std::string>& known);

// The names of `known` that `given` lacks, in the module's order, leaving out
// those of `unread` (the parameters no equation reads, which +0.0 serves).
std::vector<std::string> missing_parameters(const std::vector<std::string>& given,
                                            const std::vector<std::string>& known,
                                            const std::vector<std::string>& unread);

// Throws std::invalid_argument naming every one of `missing` (none: returns):
// "parameters Sdolvy and g are not given: give them, or allow missing
// parameters (--allow-missing) to take them as +0", the one message of every
// face, which spells the option its way (errors::spelled).
void require_given(const std::vector<std::string>& missing);

}  // namespace vorsa::inputs
