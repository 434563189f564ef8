# Writes the manual pages of vorsa from its own help, at build time:
# vorsa.1 from `vorsa --help`, and vorsa-CMD.1 from `vorsa help CMD` for each
# subcommand that `vorsa --help` lists, each compressed as Debian ships them.
#
#   cmake -DVORSA=<vorsa> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DVERSION=<x.y.z>
#         -DOUT=<dir> -DWORK=<dir> -P man_pages.cmake
foreach(v VORSA HELP2MAN GZIP VERSION OUT WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "man_pages.cmake needs -D${v}=")
  endif()
endforeach()

function(run_or_fail out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}): ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The first line of a help text, as a manual page's NAME: "describe what ...".
function(summary_of help out)
  string(REGEX MATCH "^[^\n]*" line "${help}")
  string(REGEX REPLACE "\\.$" "" line "${line}")
  string(SUBSTRING "${line}" 0 1 first)
  string(SUBSTRING "${line}" 1 -1 rest)
  string(TOLOWER "${first}" first)
  set(${out} "${first}${rest}" PARENT_SCOPE)
endfunction()

run_or_fail(top_help ${VORSA} --help)
# The subcommands are the indented names of the help's "Subcommands:" block,
# up to the blank line before its examples; `help` has no page of its own.
string(REGEX REPLACE ".*\nSubcommands:\n" "" block "${top_help}")
string(REGEX REPLACE "\n\n.*" "" block "${block}")
string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" names "${block}")
set(commands "")
foreach(n ${names})
  string(STRIP "${n}" n)
  if(NOT n STREQUAL "help")
    list(APPEND commands ${n})
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no subcommands in `${VORSA} --help`:\n${top_help}")
endif()

file(REMOVE_RECURSE ${OUT} ${WORK})
file(MAKE_DIRECTORY ${OUT} ${WORK})

# help2man runs the program it is given with --help: each subcommand gets a
# small script of its name that runs `vorsa CMD`.
# The NAME line goes in through the include file: a summary may hold a
# semicolon, which a CMake argument cannot.
function(write_page program name see_also)
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "-" "\\-" name "${name}")
  file(WRITE ${WORK}/${program}.h2m "[NAME]\n${program} \\- ${name}\n[SEE ALSO]\n${see_also}\n")
  get_filename_component(page ${program} NAME)
  run_or_fail(ignored ${HELP2MAN} --no-info --section=1 --version-string=${VERSION}
              --manual=User\ Commands --source=vorsa\ ${VERSION} --include=${WORK}/${program}.h2m
              --output=${WORK}/${page}.1 ${WORK}/${program})
  # help2man fills the lines of the examples into one paragraph: each command
  # line starts a line of its own (.br between two lines of text there).
  file(READ ${WORK}/${page}.1 text)
  string(FIND "${text}" "\n.SH EXAMPLES\n" at)
  if(at GREATER_EQUAL 0)
    string(SUBSTRING "${text}" 0 ${at} head)
    string(SUBSTRING "${text}" ${at} -1 examples)
    string(FIND "${examples}" "\n.SH " next REVERSE)
    set(rest "")
    if(next GREATER 0)
      string(SUBSTRING "${examples}" ${next} -1 rest)
      string(SUBSTRING "${examples}" 0 ${next} examples)
    endif()
    set(before "")
    while(NOT before STREQUAL examples)
      set(before "${examples}")
      string(REGEX REPLACE "\n([^.\n][^\n]*)\n([^.\n])" "\n\\1\n.br\n\\2" examples "${examples}")
    endwhile()
    file(WRITE ${WORK}/${page}.1 "${head}${examples}${rest}")
  endif()
  run_or_fail(ignored ${GZIP} -9nf ${WORK}/${page}.1)
  file(RENAME ${WORK}/${page}.1.gz ${OUT}/${page}.1.gz)
endfunction()

set(pages "")
foreach(c ${commands})
  list(APPEND pages ".BR vorsa\\-${c} (1)")
endforeach()
list(JOIN pages ",\n" see_also)
file(WRITE ${WORK}/vorsa "#!/bin/sh\nexec '${VORSA}' \"$@\"\n")
file(CHMOD ${WORK}/vorsa PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
summary_of("${top_help}" name)
write_page(vorsa "${name}" "${see_also}")

foreach(c ${commands})
  run_or_fail(help ${VORSA} help ${c})
  summary_of("${help}" name)
  file(WRITE ${WORK}/vorsa-${c} "#!/bin/sh\nexec '${VORSA}' ${c} \"$@\"\n")
  file(CHMOD ${WORK}/vorsa-${c} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  write_page(vorsa-${c} "${name}" ".BR vorsa (1)")
endforeach()
file(REMOVE_RECURSE ${WORK})
