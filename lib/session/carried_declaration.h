// A declaration made in a child process, carried to this one.
//
// The child runs the module's entry point and builder; the declaration calls
// it recorded name the module's code and data by address. Where every such
// address lies in the module's own image and the entry point and builder
// wrote nothing into it, the calls carry over to another process that loaded
// the same bytes: as offsets from the image's base there, as addresses here,
// parsed by host::parse_declaration as if the builder had run here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "loader.h"

namespace vorsa::session {

struct CarriedDeclaration {
  host::Declaration declaration;          // as made in this process
  std::optional<nlohmann::json> carried;  // the calls as offsets; empty when they cannot be carried
};

// Runs `module`'s entry point and builder (module.declare()) and says whether
// what they declared can be carried: not when a recorded address lies outside
// the module's loaded segments, or when the module's memory changed while
// they ran (a builder that fills tables at run time).
CarriedDeclaration declare_for_carrying(const host::Module& module);

// The declaration of `carried` for `here`, the same file loaded in this
// process; the entry point and the builder do not run. Empty when an address
// falls outside `here`'s loaded segments; throws host::LoadError as
// parse_declaration does.
std::optional<host::Declaration> carried_declaration(const nlohmann::json& carried, const host::Module& here);

}  // namespace vorsa::session
