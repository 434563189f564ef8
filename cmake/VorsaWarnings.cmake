# vorsa_warnings: the one set of warnings, an INTERFACE target every target of
# the project links (-Werror with VORSA_WARNINGS_AS_ERRORS, as the dev preset
# sets it). The modules add their own stricter ones (cmake/VorsaModule.cmake).
add_library(vorsa_warnings INTERFACE)
target_compile_options(vorsa_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VORSA_WARNINGS_AS_ERRORS}>:-Werror>)

# vorsa_check_warnings_everywhere(): fails the configuration when a target
# that compiles something does not link vorsa_warnings.
include(${CMAKE_CURRENT_LIST_DIR}/VorsaTargets.cmake)
function(vorsa_check_warnings_everywhere)
  vorsa_project_targets(targets)
  set(missing "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT "vorsa_warnings" IN_LIST libs)
        list(APPEND missing ${t})
      endif()
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "these targets do not link vorsa_warnings: ${missing}")
  endif()
endfunction()
