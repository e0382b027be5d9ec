# Reads cmake/facts.sh, the one place of what the build, the code and the scripts share, into CMake
# variables of the same names in upper case (kiv_tick_interval: KIV_TICK_INTERVAL), and generates
# ${PROJECT_BINARY_DIR}/generated/facts/Facts.hpp from cmake/Facts.hpp.in, which the headers that state
# these facts in C++ include (platform/BundleLayout.hpp, contract/MainApplication.hpp,
# guardian/SupervisionTimings.hpp). Editing facts.sh re-runs the configuration.

set(KIV_FACTS_FILE ${CMAKE_CURRENT_LIST_DIR}/facts.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIV_FACTS_FILE})
file(STRINGS ${KIV_FACTS_FILE} kiv_fact_lines REGEX "^[a-z_]+=")
foreach(line IN LISTS kiv_fact_lines)
  # A value that a C++ string literal, an Info.plist or the shell would each read differently is refused.
  if(NOT line MATCHES "^([a-z_]+)=\"([^\"\\\\$`<>&]*)\"[ \t]*(#.*)?$")
    message(FATAL_ERROR "cmake/facts.sh: not name=\"value\" with a plain value: ${line}")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" name)
  set(${name} "${CMAKE_MATCH_2}")
endforeach()
foreach(timing KIV_TICK_INTERVAL KIV_WAKE_THRESHOLD KIV_LAUNCH_COOLDOWN KIV_GRACE_PERIOD KIV_HEARTBEAT_LIMIT)
  if(NOT "${${timing}}" MATCHES "^[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "cmake/facts.sh: ${timing} is not a number of seconds such as 3.0: \"${${timing}}\"")
  endif()
endforeach()
foreach(fact KIV_BUNDLE_CONTENTS KIV_BUNDLE_EXECUTABLES KIV_BUNDLE_INFO_PLIST KIV_MAIN_BUNDLE KIV_MAIN_EXECUTABLE
             KIV_MAIN_IDENTIFIER KIV_GUARDIAN_BUNDLE KIV_GUARDIAN_EXECUTABLE KIV_GUARDIAN_IDENTIFIER KIV_LOGIN_ITEMS
             KIV_REMOVER_BUNDLE KIV_REMOVER_EXECUTABLE KIV_REMOVER_IDENTIFIER KIV_EMBEDDED_MAIN_DIRECTORY
             KIV_RUNTIME_RELATIVE_PATH)
  if("${${fact}}" STREQUAL "")
    message(FATAL_ERROR "cmake/facts.sh: no ${fact}")
  endif()
endforeach()

# The paths that follow from them, relative to a bundle: the way both programs and the install take.
set(KIV_BUNDLE_EXECUTABLES_PATH "${KIV_BUNDLE_CONTENTS}/${KIV_BUNDLE_EXECUTABLES}")
set(KIV_BUNDLE_INFO_PLIST_PATH "${KIV_BUNDLE_CONTENTS}/${KIV_BUNDLE_INFO_PLIST}")
set(KIV_GUARDIAN_BUNDLE_PATH "${KIV_BUNDLE_CONTENTS}/${KIV_LOGIN_ITEMS}/${KIV_GUARDIAN_BUNDLE}") # in Kiv.app
set(KIV_GUARDIAN_EXECUTABLE_PATH "${KIV_BUNDLE_EXECUTABLES_PATH}/${KIV_GUARDIAN_EXECUTABLE}") # in its bundle
set(KIV_EMBEDDED_MAIN_DIRECTORY_PATH "${KIV_BUNDLE_CONTENTS}/${KIV_EMBEDDED_MAIN_DIRECTORY}") # in Remove Kiv.app
set(KIV_EMBEDDED_EXECUTABLE_PATH
    "${KIV_EMBEDDED_MAIN_DIRECTORY_PATH}/${KIV_MAIN_BUNDLE}/${KIV_BUNDLE_EXECUTABLES_PATH}/${KIV_MAIN_EXECUTABLE}")

set(KIV_GENERATED_INCLUDE_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Facts.hpp.in ${KIV_GENERATED_INCLUDE_DIRECTORY}/facts/Facts.hpp @ONLY)
