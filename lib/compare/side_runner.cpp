/*
 * Runs one side's work in a contained child and turns a contain::Failure into a SideFailure, whose
 * module_fault separates the module's doing from a refused file.
 */
#include "side_runner.h"

#include "contained.h"

namespace vorsa::compare {

// A LoadError's message names the file already.
nlohmann::json run_side(const SideWork& side) {
  contain::Options options;
  options.time_limit = side.timeout;
  options.progress = side.progress;
  try {
    return contain::call<nlohmann::json>(side.work, options);
  } catch (const contain::Failure& f) {
    // Endings other than a throw keep module_fault at its default, true.
    if (f.ending() != contain::Ending::threw) throw SideFailure(side.module + ": " + side.phase + ": " + f.what());
    // Memory exhaustion blamed on the module also arrives as a throw, so its message prefix tells
    // it apart.
    const bool module_fault = f.thrown().starts_with(contain::module_out_of_memory);
    if (f.thrown().starts_with(side.module)) throw SideFailure(f.thrown(), module_fault);
    throw SideFailure(side.module + ": " + side.phase + " failed: " + f.thrown(), module_fault);
  }
}

void unreadable(const SideWork& side) {
  throw SideFailure(side.module + ": " + side.phase + " gave no readable result");
}

}  // namespace vorsa::compare
