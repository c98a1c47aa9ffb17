# Compares the README's drawing of the runner's targets and their arrows
# with the one the build wrote from the targets themselves, or with
# -DWRITE=1 puts the build's drawing into the README.
#
#   cmake -DREADME=README.md -DLAYOUT=build/runner_layout.txt [-DWRITE=1] -P readme_layout.cmake
#
# The drawing sits between the lines BEGIN and END below, in a code block.
set(begin "<!-- arrows: made by the build from the targets (ninja -C build readme_layout) -->")
set(end "<!-- end of arrows -->")
file(READ "${README}" readme)
file(READ "${LAYOUT}" layout)
string(FIND "${readme}" "${begin}" from)
string(FIND "${readme}" "${end}" to)
if(from EQUAL -1 OR to EQUAL -1 OR to LESS from)
  message(FATAL_ERROR "${README} has no block of arrows between \"${begin}\" and \"${end}\"")
endif()
string(LENGTH "${begin}" begin_length)
math(EXPR inside "${from} + ${begin_length}")
math(EXPR inside_length "${to} - ${inside}")
string(SUBSTRING "${readme}" ${inside} ${inside_length} drawn)
set(wanted "\n```\n${layout}```\n")
if(drawn STREQUAL wanted)
  return()
endif()
if(WRITE)
  string(SUBSTRING "${readme}" 0 ${inside} head)
  string(SUBSTRING "${readme}" ${to} -1 tail)
  file(WRITE "${README}" "${head}${wanted}${tail}")
  message(STATUS "${README}: the arrows rewritten")
  return()
endif()
message(FATAL_ERROR "The README's arrows are not the targets' (ninja -C build readme_layout rewrites them):\n"
                    "README:${drawn}\nthe targets:${wanted}")
