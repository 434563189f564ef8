/* The binary an importer loads (binaries/<platform>/<identifier>.so).
 *
 * It exports the FMI functions and nothing else, and each one jumps to the
 * same function of the FMU's model binary (model_binary below, beside it),
 * which it loads when it is loaded, into a link-map namespace of its own
 * (dlmopen). Everything the model binary needs, the stand-in host the module
 * binds to included, is loaded into that namespace: a library of the same
 * name that the importer has loaded (its own SUNDIALS, a host library called
 * libqelvox.so) is never bound, and two FMUs in one process, or two copies of
 * one FMU, never share a stand-in host. Only when the C library has no
 * namespace left does it load the model binary into the importer's
 * namespace instead.
 *
 * When the model binary cannot be loaded at all, the instantiation
 * functions log why and return null, and the others return Error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "fmi2_functions.h"
#include "fmi3_functions.h"

#define VORSA_HIDDEN __attribute__((visibility("hidden")))

/* Set by fmu/CMakeLists.txt: the model binary's file name. */
#ifndef VORSA_FMU_MODEL_BINARY
#error "VORSA_FMU_MODEL_BINARY must name the model binary"
#endif

/* One slot per function: where its stub jumps. */
#define VORSA_SLOT(name) VORSA_HIDDEN void* vorsa_slot_##name;
VORSA_FMI3_FUNCTIONS(VORSA_SLOT)
VORSA_FMI2_FUNCTIONS(VORSA_SLOT)
#undef VORSA_SLOT

/* Each exported function is a jump through its slot: the arguments and the
 * result pass untouched, whatever the signature. */
#define VORSA_STUB(name)         \
  __asm__(                       \
      ".text\n"                  \
      ".globl " #name            \
      "\n"                       \
      ".type " #name             \
      ", @function\n"            \
      ".p2align 4\n" #name       \
      ":\n"                      \
      "\tendbr64\n"              \
      "\tjmp *vorsa_slot_" #name \
      "(%rip)\n"                 \
      ".size " #name ", .-" #name "\n");
VORSA_FMI3_FUNCTIONS(VORSA_STUB)
VORSA_FMI2_FUNCTIONS(VORSA_STUB)
#undef VORSA_STUB

static char failure[4096 + 512];

static fmi3Status refused(void) { return fmi3Error; }
static const char* version3(void) { return "3.0"; }
static const char* version2(void) { return "2.0"; }
static const char* platform2(void) { return "default"; }

static fmi3Instance instantiate3_me(fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
                                    fmi3Boolean logging_on, fmi3InstanceEnvironment environment,
                                    fmi3LogMessageCallback log) {
  (void)name, (void)token, (void)resources, (void)visible, (void)logging_on;
  if (log) log(environment, fmi3Error, "logStatusError", failure);
  return NULL;
}

static fmi3Instance instantiate3_cs(fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
                                    fmi3Boolean logging_on, fmi3Boolean event_mode, fmi3Boolean early_return,
                                    const fmi3ValueReference required[], size_t required_count,
                                    fmi3InstanceEnvironment environment, fmi3LogMessageCallback log,
                                    fmi3IntermediateUpdateCallback update) {
  (void)event_mode, (void)early_return, (void)required, (void)required_count, (void)update;
  return instantiate3_me(name, token, resources, visible, logging_on, environment, log);
}

static fmi2Component instantiate2(fmi2String name, fmi2Type type, fmi2String token, fmi2String resources,
                                  const fmi2CallbackFunctions* functions, fmi2Boolean visible, fmi2Boolean logging_on) {
  (void)type, (void)token, (void)resources, (void)visible, (void)logging_on;
  if (functions && functions->logger)
    functions->logger(functions->componentEnvironment, name ? name : "", fmi2Error, "logStatusError", "%s", failure);
  return NULL;
}

/* What a slot holds when the model binary is not there. */
static void* fallback(const char* name) {
  if (!strcmp(name, "fmi3GetVersion")) return (void*)version3;
  if (!strcmp(name, "fmi2GetVersion")) return (void*)version2;
  if (!strcmp(name, "fmi2GetTypesPlatform")) return (void*)platform2;
  if (!strcmp(name, "fmi3InstantiateModelExchange")) return (void*)instantiate3_me;
  if (!strcmp(name, "fmi3InstantiateCoSimulation")) return (void*)instantiate3_cs;
  if (!strcmp(name, "fmi2Instantiate")) return (void*)instantiate2;
  return (void*)refused;
}

struct slot {
  const char* name;
  void** slot;
};

#define VORSA_ENTRY(name) {#name, &vorsa_slot_##name},
static const struct slot slots[] = {VORSA_FMI3_FUNCTIONS(VORSA_ENTRY) VORSA_FMI2_FUNCTIONS(VORSA_ENTRY)};
#undef VORSA_ENTRY

static void* load(const char* path) {
  void* model = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
  if (!model) model = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return model;
}

__attribute__((constructor)) static void vorsa_forward_load(void) {
  void* model = NULL;
  Dl_info self;
  char path[4096];
  if (!dladdr((void*)&vorsa_forward_load, &self) || !self.dli_fname) {
    snprintf(failure, sizeof failure, "the FMU cannot find its own binary (dladdr)");
  } else {
    const char* slash = strrchr(self.dli_fname, '/');
    const int folder = slash ? (int)(slash - self.dli_fname + 1) : 0;
    if (snprintf(path, sizeof path, "%.*s%s", folder, self.dli_fname, VORSA_FMU_MODEL_BINARY) >= (int)sizeof path) {
      snprintf(failure, sizeof failure, "the FMU's folder name is too long");
    } else if (!(model = load(path))) {
      const char* why = dlerror();
      snprintf(failure, sizeof failure, "the FMU cannot load its model binary %s: %s", path,
               why ? why : "unknown reason");
    } else {
      void (*bind)(const char*) = (void (*)(const char*))dlsym(model, "vorsa_fmu_bind");
      if (bind) bind(self.dli_fname);
    }
  }
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    void* f = model ? dlsym(model, slots[i].name) : NULL;
    *slots[i].slot = f ? f : fallback(slots[i].name);
  }
}
