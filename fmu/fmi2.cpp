// The FMI 2.0 functions of a tank FMU: each checks its arguments and hands
// the call to TankFmu (tank_fmu.h). An FMI 2.0 instance carries the
// importer's callbacks and the experiment set up before initialization.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fmi2_functions.h"
#include "tank_fmu.h"

using vorsa::fmu::FmiStatus;
using vorsa::fmu::Kind;
using vorsa::fmu::TankFmu;

extern "C" {
#define VORSA_DECLARE(name) __attribute__((visibility("default"))) name##TYPE name;
VORSA_FMI2_FUNCTIONS(VORSA_DECLARE)
#undef VORSA_DECLARE
}

namespace {

struct Component {
  std::unique_ptr<TankFmu> fmu;
  double start_time = 0.0, stop_time = 0.0;
  bool stop_time_defined = false;
};

fmi2Status status_of(FmiStatus s) { return static_cast<fmi2Status>(static_cast<int>(s)); }

#define VORSA_COMPONENT(c)                      \
  auto* component = static_cast<Component*>(c); \
  if (!component) return fmi2Error;             \
  TankFmu* fmu = component->fmu.get();

// Steps finish before fmi2DoStep returns: the calls about a pending one fail.
fmi2Status no_pending_step(fmi2Component c, const char* what) {
  VORSA_COMPONENT(c);
  return status_of(fmu->fail(std::string(what) + ": steps are never pending"));
}

template <typename Body>
fmi2Status call(TankFmu* fmu, Body&& body) {
  return status_of(fmu->guarded_call(std::forward<Body>(body)));
}

// A type of variable these FMUs have none of: any value reference is wrong.
fmi2Status none_of(TankFmu* fmu, const char* type, const fmi2ValueReference vr[], size_t nvr) {
  if (nvr == 0) return fmi2OK;
  if (!vr) return status_of(fmu->fail("a null array"));
  return status_of(fmu->fail(fmt::format("no {} variable has value reference {}", type, vr[0])));
}

// The folder a resource location names: a file URI (file:///a/b,
// file://localhost/a/b, file:/a/b), percent-escapes decoded. Empty for
// anything else, and then the start file is looked for beside the binary.
std::filesystem::path path_of_file_uri(const char* uri) {
  if (!uri) return {};
  std::string_view rest(uri);
  if (rest.substr(0, 5) != "file:") return {};
  rest.remove_prefix(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const auto authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost") return {};
    rest.remove_prefix(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto hex = [&](std::size_t j) { return std::isxdigit(static_cast<unsigned char>(rest[j])) != 0; };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(i + 1) && hex(i + 2)) {
      path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

}  // namespace

const char* fmi2GetTypesPlatform(void) { return "default"; }
const char* fmi2GetVersion(void) { return "2.0"; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                               const fmi2String categories[]) {
  VORSA_COMPONENT(c);
  if (nCategories > 0 && !categories) return status_of(fmu->fail("the categories are null"));
  for (size_t i = 0; i < nCategories; ++i) {
    const std::string name = categories[i] ? categories[i] : "";
    if (name != vorsa::fmu::log_error && name != vorsa::fmu::log_events)
      return status_of(fmu->fail(fmt::format("there is no log category '{}'", name)));
  }
  fmu->set_logging(loggingOn != fmi2False, {categories, nCategories});
  return fmi2OK;
}

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions, fmi2Boolean,
                              fmi2Boolean loggingOn) {
  if (!functions || !functions->logger) return nullptr;  // nothing to report through
  const auto log = functions->logger;
  const auto environment = functions->componentEnvironment;
  if (!instanceName || !*instanceName) {
    log(environment, "", fmi2Error, vorsa::fmu::log_error, "%s", "the instance name is null or empty");
    return nullptr;
  }
  if (fmuType != fmi2ModelExchange && fmuType != fmi2CoSimulation) {
    log(environment, instanceName, fmi2Error, vorsa::fmu::log_error, "%s", "the FMU type is neither ME nor CS");
    return nullptr;
  }
  const std::string name = instanceName;
  auto logger = [log, environment, name](FmiStatus status, const char* category, const std::string& message) {
    log(environment, name.c_str(), status_of(status), category, "%s", message.c_str());
  };
  try {
    auto component = std::make_unique<Component>();
    component->fmu = TankFmu::create(fmuType == fmi2ModelExchange ? Kind::model_exchange : Kind::co_simulation, name,
                                     fmuGUID, logger, path_of_file_uri(fmuResourceLocation));
    if (!component->fmu) return nullptr;
    component->fmu->set_logging(loggingOn != fmi2False);
    return component.release();
  } catch (...) {
    return nullptr;
  }
}

void fmi2FreeInstance(fmi2Component c) { delete static_cast<Component*>(c); }

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime, fmi2Boolean stopTimeDefined,
                               fmi2Real stopTime) {
  VORSA_COMPONENT(c);
  if (fmu->require_mode("SetupExperiment", {vorsa::fmu::Mode::instantiated}) != FmiStatus::ok) return fmi2Error;
  component->start_time = startTime;
  component->stop_time_defined = stopTimeDefined != fmi2False;
  component->stop_time = stopTime;
  return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] {
    return fmu->enter_initialization(component->start_time, component->stop_time_defined, component->stop_time);
  });
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->exit_initialization(); });
}

fmi2Status fmi2Terminate(fmi2Component c) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->terminate(); });
}

fmi2Status fmi2Reset(fmi2Component c) {
  VORSA_COMPONENT(c);
  component->start_time = component->stop_time = 0.0;
  component->stop_time_defined = false;
  return call(fmu, [&] { return fmu->reset(); });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
  VORSA_COMPONENT(c);
  if (nvr > 0 && (!vr || !value)) return status_of(fmu->fail("a null array"));
  return call(fmu, [&] { return fmu->get({vr, nvr}, {value, nvr}); });
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
  VORSA_COMPONENT(c);
  if (nvr > 0 && (!vr || !value)) return status_of(fmu->fail("a null array"));
  return call(fmu, [&] { return fmu->set({vr, nvr}, {value, nvr}); });
}

fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "Integer", vr, nvr);
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "Boolean", vr, nvr);
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "String", vr, nvr);
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "Integer", vr, nvr);
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "Boolean", vr, nvr);
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String[]) {
  VORSA_COMPONENT(c);
  return none_of(fmu, "String", vr, nvr);
}

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->save_state_into(FMUstate); });
}

fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->restore_state(static_cast<const TankFmu::Saved*>(FMUstate)); });
}

fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
  VORSA_COMPONENT(c);
  if (!FMUstate) return status_of(fmu->fail("the place of the state is null"));
  TankFmu::free_state(static_cast<TankFmu::Saved*>(*FMUstate));
  *FMUstate = nullptr;
  return fmi2OK;
}

fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size) {
  VORSA_COMPONENT(c);
  if (!size) return status_of(fmu->fail("the place for the size is null"));
  return call(fmu, [&] { return fmu->serialized_size(static_cast<const TankFmu::Saved*>(FMUstate), *size); });
}

fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[], size_t size) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] {
    return fmu->serialize(static_cast<const TankFmu::Saved*>(FMUstate),
                          {reinterpret_cast<std::uint8_t*>(serializedState), size});
  });
}

fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                   fmi2FMUstate* FMUstate) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] {
    return fmu->deserialize_into({reinterpret_cast<const std::uint8_t*>(serializedState), size}, FMUstate);
  });
}

fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
                                        const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[],
                                        fmi2Real dvUnknown[]) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] {
    return fmu->directional_derivative({vUnknown_ref, nUnknown}, {vKnown_ref, nKnown}, {dvKnown, nKnown},
                                       {dvUnknown, nUnknown});
  });
}

fmi2Status fmi2EnterEventMode(fmi2Component c) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->enter_event_mode(); });
}

fmi2Status fmi2NewDiscreteStates(fmi2Component c, fmi2EventInfo* info) {
  VORSA_COMPONENT(c);
  if (!info) return status_of(fmu->fail("NewDiscreteStates: the event info is null"));
  return call(fmu, [&] {
    bool changed = false;
    const auto s = fmu->update_discrete_states(changed);
    if (s != FmiStatus::ok) return s;
    info->newDiscreteStatesNeeded = fmi2False;
    info->terminateSimulation = fmi2False;
    info->nominalsOfContinuousStatesChanged = fmi2False;
    info->valuesOfContinuousStatesChanged = changed ? fmi2True : fmi2False;
    info->nextEventTimeDefined = fmi2False;
    info->nextEventTime = 0.0;
    return s;
  });
}

fmi2Status fmi2EnterContinuousTimeMode(fmi2Component c) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->enter_continuous_time_mode(); });
}

fmi2Status fmi2CompletedIntegratorStep(fmi2Component c, fmi2Boolean, fmi2Boolean* enterEventMode,
                                       fmi2Boolean* terminateSimulation) {
  VORSA_COMPONENT(c);
  if (!enterEventMode || !terminateSimulation) return status_of(fmu->fail("CompletedIntegratorStep: a null place"));
  return call(fmu, [&] {
    bool enter = false;
    const auto s = fmu->completed_integrator_step(enter);
    *enterEventMode = enter ? fmi2True : fmi2False;
    *terminateSimulation = fmi2False;
    return s;
  });
}

fmi2Status fmi2SetTime(fmi2Component c, fmi2Real time) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->set_time(time); });
}

fmi2Status fmi2SetContinuousStates(fmi2Component c, const fmi2Real x[], size_t nx) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->set_states({x, nx}); });
}

fmi2Status fmi2GetDerivatives(fmi2Component c, fmi2Real derivatives[], size_t nx) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->get_derivatives({derivatives, nx}); });
}

fmi2Status fmi2GetEventIndicators(fmi2Component c, fmi2Real eventIndicators[], size_t ni) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->get_event_indicators({eventIndicators, ni}); });
}

fmi2Status fmi2GetContinuousStates(fmi2Component c, fmi2Real x[], size_t nx) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->get_states({x, nx}); });
}

fmi2Status fmi2GetNominalsOfContinuousStates(fmi2Component c, fmi2Real x_nominal[], size_t nx) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] { return fmu->get_nominals({x_nominal, nx}); });
}

fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                       const fmi2Real[]) {
  VORSA_COMPONENT(c);
  return status_of(fmu->fail("this FMU takes no input derivatives"));
}

fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                        fmi2Real[]) {
  VORSA_COMPONENT(c);
  return status_of(fmu->fail("this FMU provides no output derivatives"));
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean) {
  VORSA_COMPONENT(c);
  return call(fmu, [&] {
    double last = 0.0;
    return fmu->do_step(currentCommunicationPoint, communicationStepSize, last);
  });
}

fmi2Status fmi2CancelStep(fmi2Component c) { return no_pending_step(c, "CancelStep"); }
fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind, fmi2Status*) { return no_pending_step(c, "GetStatus"); }
fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind, fmi2Real*) {
  return no_pending_step(c, "GetRealStatus");
}
fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer*) {
  return no_pending_step(c, "GetIntegerStatus");
}
fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind, fmi2Boolean*) {
  return no_pending_step(c, "GetBooleanStatus");
}
fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String*) {
  return no_pending_step(c, "GetStringStatus");
}
