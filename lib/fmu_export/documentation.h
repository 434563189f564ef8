// What an FMU says about itself: documentation/index.html and model.png.
#pragma once

#include <string>
#include <vector>

#include "fmu_description.h"

namespace vorsa::fmu_export {

// The tank's figures that the picture of its drain is drawn from; a figure
// that is not positive (unknown, or 0) gives a drain of unit scale.
struct DrainFigures {
  double level0 = 0.0;
  double tank_area = 0.0;
  double opening_area = 0.0;
  double gravity = 0.0;
};

// The index page: the tank's equations, its variables and parameters with
// their units and start values, and a link to each licence notice in
// `licences` (file names in documentation/licences/).
std::string documentation_html(const fmu_model::FmuModel& description, const std::vector<std::string>& licences);

// A small PNG of the level over time as the tank drains through its opening
// (the closed form of the tank without inflow). Throws std::runtime_error
// when it cannot be drawn.
std::string drain_png(const DrainFigures& figures);

}  // namespace vorsa::fmu_export
