// The FMI 3.0 functions of a tank FMU: each checks its arguments and hands
// the call to TankFmu (tank_fmu.h).
#include <fmt/format.h>

#include <memory>
#include <string>

#include "fmi3_functions.h"
#include "tank_fmu.h"

using vorsa::fmu::FmiStatus;
using vorsa::fmu::Kind;
using vorsa::fmu::Mode;
using vorsa::fmu::TankFmu;

extern "C" {
#define VORSA_DECLARE(name) __attribute__((visibility("default"))) name##TYPE name;
VORSA_FMI3_FUNCTIONS(VORSA_DECLARE)
#undef VORSA_DECLARE
}

namespace {

fmi3Status status_of(FmiStatus s) { return static_cast<fmi3Status>(static_cast<int>(s)); }

// A null instance: nothing to log through; the call is refused.
TankFmu* instance_of(fmi3Instance instance) { return static_cast<TankFmu*>(instance); }

#define VORSA_INSTANCE(instance)        \
  TankFmu* fmu = instance_of(instance); \
  if (!fmu) return fmi3Error;

fmi3Instance instantiate(Kind kind, fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean logging_on,
                         fmi3InstanceEnvironment environment, fmi3LogMessageCallback log) {
  const std::string shown = name && *name ? name : "(unnamed)";
  auto logger = [environment, log](FmiStatus status, const char* category, const std::string& message) {
    if (log) log(environment, status_of(status), category, message.c_str());
  };
  if (!name || !*name) {
    if (logging_on && log) log(environment, fmi3Error, vorsa::fmu::log_error, "the instance name is null or empty");
    return nullptr;
  }
  try {
    auto fmu = TankFmu::create(kind, shown, token, logger, resources ? resources : "");
    if (fmu) fmu->set_logging(logging_on);
    return fmu.release();
  } catch (...) {
    return nullptr;
  }
}

template <typename Body>
fmi3Status call(TankFmu* fmu, Body&& body) {
  return status_of(fmu->guarded_call(std::forward<Body>(body)));
}

}  // namespace

const char* fmi3GetVersion(void) { return "3.0"; }

fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                               const fmi3String categories[]) {
  VORSA_INSTANCE(instance);
  if (nCategories > 0 && !categories) return status_of(fmu->fail("the categories are null"));
  for (size_t i = 0; i < nCategories; ++i) {
    const std::string c = categories[i] ? categories[i] : "";
    if (c != vorsa::fmu::log_error && c != vorsa::fmu::log_events)
      return status_of(fmu->fail(fmt::format("there is no log category '{}'", c)));
  }
  fmu->set_logging(loggingOn, {categories, nCategories});
  return fmi3OK;
}

fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                          fmi3String resourcePath, fmi3Boolean, fmi3Boolean loggingOn,
                                          fmi3InstanceEnvironment instanceEnvironment,
                                          fmi3LogMessageCallback logMessage) {
  return instantiate(Kind::model_exchange, instanceName, instantiationToken, resourcePath, loggingOn,
                     instanceEnvironment, logMessage);
}

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken,
                                         fmi3String resourcePath, fmi3Boolean, fmi3Boolean loggingOn,
                                         fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
                                         const fmi3ValueReference[], size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback) {
  auto* instance = instantiate(Kind::co_simulation, instanceName, instantiationToken, resourcePath, loggingOn,
                               instanceEnvironment, logMessage);
  auto* fmu = instance_of(instance);
  if (fmu && nRequiredIntermediateVariables != 0) {
    fmu->fail("this FMU has no intermediate variables");
    delete fmu;
    return nullptr;
  }
  if (fmu) {
    fmu->set_event_mode_used(eventModeUsed);
    (void)earlyReturnAllowed;  // it never returns early
  }
  return instance;
}

void fmi3FreeInstance(fmi3Instance instance) { delete instance_of(instance); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean, fmi3Float64, fmi3Float64 startTime,
                                       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->enter_initialization(startTime, stopTimeDefined, stopTime); });
}

fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->exit_initialization(fmu->event_mode_used()); });
}

fmi3Status fmi3EnterEventMode(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->enter_event_mode(); });
}

fmi3Status fmi3Terminate(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->terminate(); });
}

fmi3Status fmi3Reset(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->reset(); });
}

fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          fmi3Float64 values[], size_t nValues) {
  VORSA_INSTANCE(instance);
  if (nValueReferences > 0 && (!valueReferences || !values)) return status_of(fmu->fail("a null array"));
  return call(fmu, [&] { return fmu->get({valueReferences, nValueReferences}, {values, nValues}); });
}

fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          const fmi3Float64 values[], size_t nValues) {
  VORSA_INSTANCE(instance);
  if (nValueReferences > 0 && (!valueReferences || !values)) return status_of(fmu->fail("a null array"));
  return call(fmu, [&] { return fmu->set({valueReferences, nValueReferences}, {values, nValues}); });
}

fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t*) {
  VORSA_INSTANCE(instance);
  return status_of(
      fmu->fail("the dependencies are in modelDescription.xml; GetNumberOfVariableDependencies is not "
                "provided"));
}

fmi3Status fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t[], fmi3ValueReference[],
                                       size_t[], fmi3DependencyKind[], size_t) {
  VORSA_INSTANCE(instance);
  return status_of(fmu->fail("the dependencies are in modelDescription.xml; GetVariableDependencies is not provided"));
}

fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->save_state_into(FMUState); });
}

fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState FMUState) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->restore_state(static_cast<const TankFmu::Saved*>(FMUState)); });
}

fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
  VORSA_INSTANCE(instance);
  if (!FMUState) return status_of(fmu->fail("the place of the state is null"));
  TankFmu::free_state(static_cast<TankFmu::Saved*>(*FMUState));
  *FMUState = nullptr;
  return fmi3OK;
}

fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState FMUState, size_t* size) {
  VORSA_INSTANCE(instance);
  if (!size) return status_of(fmu->fail("the place for the size is null"));
  return call(fmu, [&] { return fmu->serialized_size(static_cast<const TankFmu::Saved*>(FMUState), *size); });
}

fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[],
                                 size_t size) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] {
    return fmu->serialize(static_cast<const TankFmu::Saved*>(FMUState), {serializedState, size});
  });
}

fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[], size_t size,
                                   fmi3FMUState* FMUState) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->deserialize_into({serializedState, size}, FMUState); });
}

fmi3Status fmi3GetDirectionalDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                                        const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[],
                                        size_t nSeed, fmi3Float64 sensitivity[], size_t nSensitivity) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] {
    return fmu->directional_derivative({unknowns, nUnknowns}, {knowns, nKnowns}, {seed, nSeed},
                                       {sensitivity, nSensitivity});
  });
}

fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                    fmi3Boolean* terminateSimulation, fmi3Boolean* nominalsOfContinuousStatesChanged,
                                    fmi3Boolean* valuesOfContinuousStatesChanged, fmi3Boolean* nextEventTimeDefined,
                                    fmi3Float64* nextEventTime) {
  VORSA_INSTANCE(instance);
  if (!discreteStatesNeedUpdate || !terminateSimulation || !nominalsOfContinuousStatesChanged ||
      !valuesOfContinuousStatesChanged || !nextEventTimeDefined || !nextEventTime)
    return status_of(fmu->fail("UpdateDiscreteStates: a null place for a result"));
  return call(fmu, [&] {
    bool changed = false;
    const auto s = fmu->update_discrete_states(changed);
    if (s != FmiStatus::ok) return s;
    *discreteStatesNeedUpdate = false;
    *terminateSimulation = false;
    *nominalsOfContinuousStatesChanged = false;
    *valuesOfContinuousStatesChanged = changed;
    *nextEventTimeDefined = false;
    *nextEventTime = 0.0;
    return s;
  });
}

fmi3Status fmi3EnterContinuousTimeMode(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->enter_continuous_time_mode(); });
}

fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean, fmi3Boolean* enterEventMode,
                                       fmi3Boolean* terminateSimulation) {
  VORSA_INSTANCE(instance);
  if (!enterEventMode || !terminateSimulation) return status_of(fmu->fail("CompletedIntegratorStep: a null place"));
  return call(fmu, [&] {
    bool enter = false;
    const auto s = fmu->completed_integrator_step(enter);
    *enterEventMode = enter;
    *terminateSimulation = false;
    return s;
  });
}

fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64 time) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->set_time(time); });
}

fmi3Status fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64 continuousStates[], size_t n) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->set_states({continuousStates, n}); });
}

fmi3Status fmi3GetContinuousStateDerivatives(fmi3Instance instance, fmi3Float64 derivatives[], size_t n) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->get_derivatives({derivatives, n}); });
}

fmi3Status fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64 eventIndicators[], size_t n) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->get_event_indicators({eventIndicators, n}); });
}

fmi3Status fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64 continuousStates[], size_t n) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->get_states({continuousStates, n}); });
}

fmi3Status fmi3GetNominalsOfContinuousStates(fmi3Instance instance, fmi3Float64 nominals[], size_t n) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->get_nominals({nominals, n}); });
}

fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t* nEventIndicators) {
  VORSA_INSTANCE(instance);
  if (!nEventIndicators) return status_of(fmu->fail("GetNumberOfEventIndicators: a null place"));
  *nEventIndicators = 1;
  return fmi3OK;
}

fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t* nContinuousStates) {
  VORSA_INSTANCE(instance);
  if (!nContinuousStates) return status_of(fmu->fail("GetNumberOfContinuousStates: a null place"));
  *nContinuousStates = 1;
  return fmi3OK;
}

fmi3Status fmi3EnterStepMode(fmi3Instance instance) {
  VORSA_INSTANCE(instance);
  return call(fmu, [&] { return fmu->enter_step_mode(); });
}

fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Int32[],
                                    fmi3Float64[], size_t) {
  VORSA_INSTANCE(instance);
  return status_of(fmu->fail("this FMU provides no output derivatives"));
}

fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean, fmi3Boolean* eventHandlingNeeded, fmi3Boolean* terminateSimulation,
                      fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
  VORSA_INSTANCE(instance);
  if (!eventHandlingNeeded || !terminateSimulation || !earlyReturn || !lastSuccessfulTime)
    return status_of(fmu->fail("DoStep: a null place for a result"));
  return call(fmu, [&] {
    *eventHandlingNeeded = false;
    *terminateSimulation = false;
    *earlyReturn = false;
    double last = 0.0;
    const auto s = fmu->do_step(currentCommunicationPoint, communicationStepSize, last);
    *lastSuccessfulTime = last;
    return s;
  });
}

// ---- what these FMUs do not offer: refused, with the reason -----------------

namespace {

// A variable type these FMUs have none of: every value reference is wrong.
fmi3Status none_of(TankFmu* fmu, const char* type, const fmi3ValueReference vr[], size_t nvr) {
  if (nvr == 0) return fmi3OK;
  if (!vr) return status_of(fmu->fail("a null array"));
  return status_of(fmu->fail(fmt::format("no {} variable has value reference {}", type, vr[0])));
}

fmi3Status not_offered(fmi3Instance instance, const char* what) {
  VORSA_INSTANCE(instance);
  return status_of(fmu->fail(fmt::format("this FMU {}", what)));
}

}  // namespace

#define VORSA_NONE_OF(type)                                                                                          \
  fmi3Status fmi3Get##type(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3##type[], size_t) { \
    VORSA_INSTANCE(instance);                                                                                        \
    return none_of(fmu, #type, vr, nvr);                                                                             \
  }                                                                                                                  \
  fmi3Status fmi3Set##type(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3##type[],     \
                           size_t) {                                                                                 \
    VORSA_INSTANCE(instance);                                                                                        \
    return none_of(fmu, #type, vr, nvr);                                                                             \
  }
VORSA_NONE_OF(Float32)
VORSA_NONE_OF(Int8)
VORSA_NONE_OF(UInt8)
VORSA_NONE_OF(Int16)
VORSA_NONE_OF(UInt16)
VORSA_NONE_OF(Int32)
VORSA_NONE_OF(UInt32)
VORSA_NONE_OF(Int64)
VORSA_NONE_OF(UInt64)
VORSA_NONE_OF(Boolean)
VORSA_NONE_OF(String)
#undef VORSA_NONE_OF

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, size_t[], fmi3Binary[],
                         size_t) {
  VORSA_INSTANCE(instance);
  return none_of(fmu, "Binary", vr, nvr);
}
fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const size_t[],
                         const fmi3Binary[], size_t) {
  VORSA_INSTANCE(instance);
  return none_of(fmu, "Binary", vr, nvr);
}
fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Clock[]) {
  VORSA_INSTANCE(instance);
  return none_of(fmu, "Clock", vr, nvr);
}
fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3Clock[]) {
  VORSA_INSTANCE(instance);
  return none_of(fmu, "Clock", vr, nvr);
}

fmi3Instance fmi3InstantiateScheduledExecution(fmi3String instanceName, fmi3String, fmi3String, fmi3Boolean,
                                               fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback,
                                               fmi3LockPreemptionCallback, fmi3UnlockPreemptionCallback) {
  if (loggingOn && logMessage)
    logMessage(instanceEnvironment, fmi3Error, vorsa::fmu::log_error,
               fmt::format("{}: this FMU offers Model Exchange and Co-Simulation, not Scheduled Execution",
                           instanceName ? instanceName : "(unnamed)")
                   .c_str());
  return nullptr;
}

fmi3Status fmi3EnterConfigurationMode(fmi3Instance instance) {
  return not_offered(instance, "has no structural parameters to configure");
}
fmi3Status fmi3ExitConfigurationMode(fmi3Instance instance) {
  return not_offered(instance, "has no structural parameters to configure");
}
fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3Float64[],
                                  fmi3IntervalQualifier[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[],
                                   fmi3UInt64[], fmi3IntervalQualifier[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3Float64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                   const fmi3UInt64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                const fmi3UInt64[]) {
  return not_offered(instance, "has no clocks");
}
fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance instance) {
  return not_offered(instance, "has no discrete states to evaluate");
}
fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference, fmi3Float64) {
  return not_offered(instance, "offers no Scheduled Execution");
}
fmi3Status fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference[], size_t,
                                    const fmi3ValueReference[], size_t, const fmi3Float64[], size_t, fmi3Float64[],
                                    size_t) {
  return not_offered(instance, "provides directional derivatives, not adjoint ones");
}
