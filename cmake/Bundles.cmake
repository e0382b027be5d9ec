# `cmake --install BUILD --prefix P` lays out real bundles:
#   P/Kiv.app                      the sample main application, with the guardian in
#                                  Contents/Library/LoginItems/Kiv Guardian.app
#   P/Remove Kiv.app               the removal launcher, with a complete copy of Kiv.app in
#                                  Contents/Resources
# Executables are copies, not links: a program finds its bundle from its own resolved location.
# The bundles are the install component "bundles": `cmake --install BUILD --component bundles` lays
# them out alone, from a build of just kiv-sample, kiv-guardian and remove-kiv (the demo preset).

# Every destination below is built from the bundle layout and the bundles' names and places of
# cmake/facts.sh (read by cmake/Facts.cmake), which the C++ side and the scripts take from there too.

# The CFBundleExecutable of each Info.plist is the name its executable is installed under.
configure_file(${PROJECT_SOURCE_DIR}/sample/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/guardian/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/remover/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist @ONLY)

# Bundle `bundle` (relative to the prefix) with `info_plist` as its Info.plist and target `target` as
# its executable `executable`.
function(kiv_install_bundle bundle info_plist target executable)
  install(FILES ${info_plist} DESTINATION "${bundle}/${KIV_BUNDLE_CONTENTS}" RENAME "${KIV_BUNDLE_INFO_PLIST}"
          COMPONENT bundles)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION "${bundle}/${KIV_BUNDLE_EXECUTABLES_PATH}"
          RENAME "${executable}" COMPONENT bundles)
endfunction()

function(kiv_install_main_bundle destination)
  set(main_bundle "${destination}/${KIV_MAIN_BUNDLE}")
  kiv_install_bundle("${main_bundle}" ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist kiv-sample "${KIV_MAIN_EXECUTABLE}")
  kiv_install_bundle("${main_bundle}/${KIV_GUARDIAN_BUNDLE_PATH}" ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist
                     kiv-guardian "${KIV_GUARDIAN_EXECUTABLE}")
endfunction()

kiv_install_main_bundle(".")

kiv_install_bundle("${KIV_REMOVER_BUNDLE}" ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist remove-kiv
                   "${KIV_REMOVER_EXECUTABLE}")
kiv_install_main_bundle("${KIV_REMOVER_BUNDLE}/${KIV_EMBEDDED_MAIN_DIRECTORY_PATH}")
