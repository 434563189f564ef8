/*
 * Builds the text of modelDescription.xml from an FmuModel, for FMI 3.0 or 2.0. Each version has
 * its own builder, which fills a pugixml document from top to bottom and turns it into text at the
 * end. The builders share helpers for what the versions have in common: root attributes, units,
 * log categories, default experiment, variable attributes and dependency lists. The elements are
 * appended in the sequence the FMI schemas prescribe, so the order of the calls is the order in
 * the file. Nothing is kept between calls, and the model is only read.
 */
#include "model_description.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

namespace vorsa::fmu_export {

using fmu_model::FmiVersion;
using fmu_model::FmuModel;
using fmu_model::Variable;
using fmu_model::VariableRole;

// Doubles pass through here rather than pugixml's own conversion, which prints up to 17 digits and
// would turn 0.1 into 0.10000000000000001. NaN and infinities throw, whichever attribute they were
// meant for, though the message speaks of a start value.
std::string xml_double(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument(fmt::format("{} is not a finite start value", value));
  return fmt::format("{}", value);  // shortest round trip: "2", "0.01", "1e-300"
}

namespace {

struct UnitDef {
  const char* name;
  int m, s;  // exponents of the base units
};
// A unit attribute on a variable must name an entry of this table, so a new unit goes in here
// first. The m2 and m/s2 that describe_parameters hands out are both listed. Exponents are signed:
// m/s2 is m to the 1 and s to the -2.
constexpr UnitDef units[] = {{"s", 0, 1}, {"m", 1, 0}, {"m/s", 1, -1}, {"m2", 2, 0}, {"m3/s", 3, -1}, {"m/s2", 1, -2}};

void add_units(pugi::xml_node root) {
  auto defs = root.append_child("UnitDefinitions");
  for (const auto& u : units) {
    auto unit = defs.append_child("Unit");
    unit.append_attribute("name") = u.name;
    auto base = unit.append_child("BaseUnit");
    // An exponent left out counts as 0 in FMI, so m2 gets only m="2" and no s.
    if (u.m) base.append_attribute("m") = u.m;
    if (u.s) base.append_attribute("s") = u.s;
  }
}

void add_log_categories(pugi::xml_node root) {
  auto cats = root.append_child("LogCategories");
  auto error = cats.append_child("Category");
  error.append_attribute("name") = "logStatusError";
  error.append_attribute("description") = "calls refused and what failed, with the module's message";
  auto events = cats.append_child("Category");
  events.append_attribute("name") = "logEvents";
  events.append_attribute("description") = "the tank running empty";
}

// The run an importer makes first, after the log categories in either
// version.
void add_default_experiment(pugi::xml_node root, const FmuModel& d) {
  const auto& e = d.experiment;
  auto node = root.append_child("DefaultExperiment");
  // pugixml copies the characters on assignment, so the temporary string behind c_str() need only
  // live to the end of the statement.
  node.append_attribute("startTime") = xml_double(e.start_time).c_str();
  // A value that is not positive means unset, and its attribute is left out. default_experiment
  // sets stop time and step size together or not at all, so a model may carry a tolerance alone.
  if (e.stop_time > 0.0) node.append_attribute("stopTime") = xml_double(e.stop_time).c_str();
  if (e.tolerance > 0.0) node.append_attribute("tolerance") = xml_double(e.tolerance).c_str();
  if (e.step_size > 0.0) node.append_attribute("stepSize") = xml_double(e.step_size).c_str();
}

// What each unknown depends on, as value references: the knowns at
// continuous time (level, inflows), and for the initial unknowns also the
// parameters the tank's equations read.
std::vector<std::uint32_t> dependencies(const FmuModel& d, VariableRole unknown, bool initial) {
  std::vector<std::uint32_t> refs;
  const auto all = fmu_model::variables(d);
  for (const auto& v : all) {
    // The level goes in for each unknown, the level itself included. An inflow counts for the
    // derivative but not for the outflow, which the level alone determines at continuous time.
    if (v.role == VariableRole::level) refs.push_back(v.reference);
    if (v.role == VariableRole::inflow && unknown == VariableRole::derivative) refs.push_back(v.reference);
    if (initial && v.role == VariableRole::parameter && d.parameters[v.index].read_by_tank) refs.push_back(v.reference);
  }
  return refs;
}

// Space-separated list, as the dependencies attribute wants it, with the offset added to each
// entry: references 1 and 4 with offset 1 give "2 5".
std::string join(const std::vector<std::uint32_t>& refs, std::uint32_t offset) {
  std::string text;
  for (auto r : refs) text += fmt::format("{}{}", text.empty() ? "" : " ", r + offset);
  return text;
}

void common_root(pugi::xml_node root, const FmuModel& d, const char* version) {
  root.append_attribute("fmiVersion") = version;
  root.append_attribute("modelName") = d.component.c_str();
  // The same token under the name each version gives it. An importer passes it back when it
  // instantiates the FMU, so it must agree with what the binary expects.
  root.append_attribute(std::string(version) == "3.0" ? "instantiationToken" : "guid") = d.token.c_str();
  root.append_attribute("description") =
      fmt::format("{}: a liquid tank, the module {} running under the stand-in host", d.component, d.module_file)
          .c_str();
  root.append_attribute("generationTool") = "vorsa fmu";
  root.append_attribute("variableNamingConvention") = "flat";
}

// Writes what both versions spell alike on a variable. Unit, start, nominal and derivative are
// left to the callers, because FMI 2.0 puts them on a nested Real element.
void attributes(pugi::xml_node node, const Variable& v) {
  node.append_attribute("name") = v.name.c_str();
  node.append_attribute("valueReference") = v.reference;
  if (!v.description.empty()) node.append_attribute("description") = v.description.c_str();
  const char* causality = "local";
  const char* variability = "continuous";
  switch (v.role) {
    case VariableRole::time:
      causality = "independent";
      break;
    case VariableRole::level:
    case VariableRole::flow:
      causality = "output";
      break;
    case VariableRole::derivative:
      break;
    case VariableRole::inflow:
      causality = "input";
      break;
    case VariableRole::parameter:
      // Set between steps (Co-Simulation) or in event mode (Model
      // Exchange), a new value restarting the integration there.
      causality = "parameter";
      variability = "tunable";
      break;
  }
  node.append_attribute("causality") = causality;
  node.append_attribute("variability") = variability;
  // The level is an output but also the state, so its start value is declared exact. FMI allows no
  // initial attribute on an input or the independent variable, and the flow and derivative keep
  // the default, calculated.
  if (v.role == VariableRole::level || v.role == VariableRole::parameter) node.append_attribute("initial") = "exact";
}

// An empty text means the variable has no start value, and the callers then write no attribute.
// v.index counts within the inflows or the parameters; it is not the value reference.
std::string start_of(const FmuModel& d, const Variable& v) {
  switch (v.role) {
    case VariableRole::level:
      return xml_double(d.level0);
    case VariableRole::inflow:
      return xml_double(d.inflows[v.index]);
    case VariableRole::parameter:
      return xml_double(d.parameters[v.index].start);
    default:
      return {};
  }
}

// The document holds no XML declaration of its own, so pugixml writes one in front.
std::string text_of(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return std::move(out).str();
}

std::string fmi3(const FmuModel& d) {
  pugi::xml_document doc;
  auto root = doc.append_child("fmiModelDescription");
  common_root(root, d, "3.0");
  for (const char* kind : {"ModelExchange", "CoSimulation"}) {
    auto node = root.append_child(kind);
    node.append_attribute("modelIdentifier") = d.identifier.c_str();
    node.append_attribute("canGetAndSetFMUState") = true;
    node.append_attribute("canSerializeFMUState") = true;
    node.append_attribute("providesDirectionalDerivatives") = true;
    // The schema knows this attribute on CoSimulation alone.
    if (std::string(kind) == "CoSimulation") node.append_attribute("canHandleVariableCommunicationStepSize") = true;
  }
  add_units(root);
  add_log_categories(root);
  add_default_experiment(root, d);
  auto vars = root.append_child("ModelVariables");
  for (const auto& v : fmu_model::variables(d)) {
    auto node = vars.append_child("Float64");
    attributes(node, v);
    if (!v.unit.empty()) node.append_attribute("unit") = v.unit.c_str();
    if (const auto start = start_of(d, v); !start.empty()) node.append_attribute("start") = start.c_str();
    if (v.role == VariableRole::level) node.append_attribute("nominal") = xml_double(d.level_nominal).c_str();
    // This link is what makes the level a continuous state. FMI 3.0 points to it by value
    // reference, with no offset.
    if (v.role == VariableRole::derivative) node.append_attribute("derivative") = fmu_model::level_reference;
  }
  auto structure = root.append_child("ModelStructure");
  auto add = [&](const char* element, std::uint32_t reference, VariableRole role, bool initial) {
    auto node = structure.append_child(element);
    node.append_attribute("valueReference") = reference;
    node.append_attribute("dependencies") = join(dependencies(d, role, initial), 0).c_str();
  };
  add("Output", fmu_model::level_reference, VariableRole::level, false);
  add("Output", fmu_model::flow_reference, VariableRole::flow, false);
  add("ContinuousStateDerivative", fmu_model::derivative_reference, VariableRole::derivative, false);
  // Initial unknowns are the variables calculated at initialization: the derivative and the flow.
  // The level is exact and so is not among them. Passing true adds the parameters the equations
  // read to the dependencies.
  add("InitialUnknown", fmu_model::derivative_reference, VariableRole::derivative, true);
  add("InitialUnknown", fmu_model::flow_reference, VariableRole::flow, true);
  // The level serves as its own event indicator, so no further variable is needed for it.
  add("EventIndicator", fmu_model::level_reference, VariableRole::level, false);
  return text_of(doc);
}

// FMI 2.0 names variables by their 1-based index in ModelVariables, which is
// the value reference plus one.
std::string fmi2(const FmuModel& d) {
  pugi::xml_document doc;
  auto root = doc.append_child("fmiModelDescription");
  common_root(root, d, "2.0");
  // FMI 2.0 only counts the event indicators, where 3.0 lists them in ModelStructure. The two must
  // agree: one here, one EventIndicator element there.
  root.append_attribute("numberOfEventIndicators") = 1;
  for (const char* kind : {"ModelExchange", "CoSimulation"}) {
    auto node = root.append_child(kind);
    node.append_attribute("modelIdentifier") = d.identifier.c_str();
    if (std::string(kind) == "CoSimulation") node.append_attribute("canHandleVariableCommunicationStepSize") = true;
    // The spelling differs from 3.0: a small s in FMUstate, and a singular
    // providesDirectionalDerivative below.
    node.append_attribute("canGetAndSetFMUstate") = true;
    node.append_attribute("canSerializeFMUstate") = true;
    node.append_attribute("providesDirectionalDerivative") = true;
  }
  add_units(root);
  add_log_categories(root);
  add_default_experiment(root, d);
  auto vars = root.append_child("ModelVariables");
  for (const auto& v : fmu_model::variables(d)) {
    auto node = vars.append_child("ScalarVariable");
    attributes(node, v);
    auto real = node.append_child("Real");
    if (!v.unit.empty()) real.append_attribute("unit") = v.unit.c_str();
    if (const auto start = start_of(d, v); !start.empty()) real.append_attribute("start") = start.c_str();
    if (v.role == VariableRole::level) real.append_attribute("nominal") = xml_double(d.level_nominal).c_str();
    // An index, not a value reference, hence the plus one, as for the Unknown elements and their
    // dependencies below.
    if (v.role == VariableRole::derivative) real.append_attribute("derivative") = fmu_model::level_reference + 1;
  }
  auto structure = root.append_child("ModelStructure");
  auto add = [&](pugi::xml_node list, std::uint32_t reference, VariableRole role, bool initial) {
    auto node = list.append_child("Unknown");
    node.append_attribute("index") = reference + 1;
    node.append_attribute("dependencies") = join(dependencies(d, role, initial), 1).c_str();
  };
  auto outputs = structure.append_child("Outputs");
  add(outputs, fmu_model::level_reference, VariableRole::level, false);
  add(outputs, fmu_model::flow_reference, VariableRole::flow, false);
  add(structure.append_child("Derivatives"), fmu_model::derivative_reference, VariableRole::derivative, false);
  auto initial = structure.append_child("InitialUnknowns");
  add(initial, fmu_model::derivative_reference, VariableRole::derivative, true);
  add(initial, fmu_model::flow_reference, VariableRole::flow, true);
  return text_of(doc);
}

}  // namespace

// Any version other than v3 is written as 2.0. A std::invalid_argument from a number that is not
// finite passes through to the caller.
std::string model_description_xml(const FmuModel& description, FmiVersion version) {
  return version == FmiVersion::v3 ? fmi3(description) : fmi2(description);
}

}  // namespace vorsa::fmu_export
