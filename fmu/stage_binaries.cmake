cmake_policy(VERSION 3.25)
# cmake -DRUNTIME=<binary> -DMODEL=<model binary> -DCHILD=<program> -DSEARCH=<dir|dir...> -DPLATFORM=<soname|soname...>
#       -DDESTINATION=<dir> -DRUNTIME_FILE=<name> -DSTRIP=<strip> -DLICENCES=<name=file|name=file...>
#       -P stage_binaries.cmake
#
# Copies the FMU binary (as RUNTIME_FILE), the model binary and every library
# it needs, directly or through another, that is not one of PLATFORM into
# DESTINATION, each under the name it is needed by, stripped, and the same
# files as they were built into DESTINATION/debug; the licence files into
# DESTINATION/licences as <name>.txt. Fails when a needed library cannot be
# found, or when the FMU binary needs more than the platform. The contained
# FMU's child program goes to DESTINATION/contained (and debug/contained),
# apart from what every FMU carries.
string(REPLACE "|" ";" SEARCH "${SEARCH}")
string(REPLACE "|" ";" PLATFORM "${PLATFORM}")
string(REPLACE "|" ";" LICENCES "${LICENCES}")
set(platform_regexes "")
foreach(lib ${PLATFORM})
  string(REPLACE "+" "\\+" escaped "${lib}")
  string(REPLACE "." "\\." escaped "${escaped}")
  list(APPEND platform_regexes "^${escaped}$")
endforeach()
file(GET_RUNTIME_DEPENDENCIES
  LIBRARIES ${MODEL}
  DIRECTORIES ${SEARCH}
  PRE_EXCLUDE_REGEXES ${platform_regexes}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  message(FATAL_ERROR "the FMU binary needs libraries that cannot be found: ${unresolved}")
endif()
file(GET_RUNTIME_DEPENDENCIES
  LIBRARIES ${RUNTIME}
  PRE_EXCLUDE_REGEXES ${platform_regexes}
  RESOLVED_DEPENDENCIES_VAR beyond
  UNRESOLVED_DEPENDENCIES_VAR beyond_unresolved)
if(beyond OR beyond_unresolved)
  message(FATAL_ERROR "the FMU binary needs more than the platform: ${beyond} ${beyond_unresolved}")
endif()
file(REMOVE_RECURSE ${DESTINATION})
file(MAKE_DIRECTORY ${DESTINATION}/debug ${DESTINATION}/licences)
function(stage from name)
  file(REAL_PATH ${from} real)
  file(COPY_FILE ${real} ${DESTINATION}/debug/${name})
  execute_process(COMMAND ${STRIP} --strip-all -o ${DESTINATION}/${name} ${real} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${real} into ${DESTINATION}/${name}")
  endif()
endfunction()
file(MAKE_DIRECTORY ${DESTINATION}/contained ${DESTINATION}/debug/contained)
stage(${CHILD} contained/vorsa_fmu_child)
stage(${RUNTIME} ${RUNTIME_FILE})
get_filename_component(model_name ${MODEL} NAME)
stage(${MODEL} ${model_name})
foreach(lib ${resolved})
  get_filename_component(name ${lib} NAME)
  stage(${lib} ${name})
endforeach()
foreach(entry ${LICENCES})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(COPY_FILE ${file} ${DESTINATION}/licences/${name}.txt)
endforeach()
