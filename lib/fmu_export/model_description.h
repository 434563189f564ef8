// modelDescription.xml of a tank FMU (pugixml), for FMI 3.0 or 2.0.
#pragma once

#include <string>

#include "fmu_description.h"

namespace vorsa::fmu_export {

// The document: the FMU's interfaces (Model Exchange and Co-Simulation),
// units, log categories, the variables of fmu_model::variables() with their
// start values, and the model structure: the outputs and the derivative
// depend on the level and the inflows (the flow on the level alone), the
// initial unknowns on those and the parameters the tank's equations read; the
// event indicator is the level.
std::string model_description_xml(const fmu_model::FmuModel& description, fmu_model::FmiVersion version);

// "2", "0.01", "-1e-300": the shortest text that reads back to the same
// double, in the form xs:double takes. Only finite values.
std::string xml_double(double value);

}  // namespace vorsa::fmu_export
