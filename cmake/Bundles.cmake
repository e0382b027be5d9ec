# `cmake --install BUILD --prefix P` lays out real bundles:
#   P/Kiv.app                      the sample main application, with the guardian in
#                                  Contents/Library/LoginItems/Kiv Guardian.app
#   P/Remove Kiv.app               the removal launcher, with a complete copy of Kiv.app in
#                                  Contents/Resources
# Executables are copies, not links: a program finds its bundle from its own resolved location.
# The bundles are the install component "bundles": `cmake --install BUILD --component bundles` lays
# them out alone, from a build of just kiv-sample, kiv-guardian and remove-kiv (the demo preset).

# The bundle layout (platform/BundleLayout.hpp), the bundles' names and the places of one in another
# (contract/MainApplication.hpp). Every destination below is built from these, and the unit test
# ShellTimingsAgree holds them, through KIV_BUNDLE_PATHS, to the C++ side and to scripts/lib/kiv.sh.
set(KIV_BUNDLE_INFO_PLIST "Contents/Info.plist")
set(KIV_BUNDLE_EXECUTABLES "Contents/MacOS")
set(KIV_MAIN_BUNDLE "Kiv.app")
set(KIV_MAIN_EXECUTABLE "Kiv")
set(KIV_GUARDIAN_BUNDLE "Contents/Library/LoginItems/Kiv Guardian.app") # inside the main bundle
set(KIV_GUARDIAN_EXECUTABLE "Kiv Guardian")
set(KIV_REMOVER_BUNDLE "Remove Kiv.app")
set(KIV_REMOVER_EXECUTABLE "Remove Kiv")
set(KIV_EMBEDDED_MAIN_DIRECTORY "Contents/Resources") # where the removal launcher carries Kiv.app

# The CFBundleExecutable of each Info.plist is the name its executable is installed under.
configure_file(${PROJECT_SOURCE_DIR}/sample/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/guardian/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/remover/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist @ONLY)

# Bundle `bundle` (relative to the prefix) with `info_plist` as its Info.plist and target `target` as
# its executable `executable`.
function(kiv_install_bundle bundle info_plist target executable)
  get_filename_component(info_plist_directory "${KIV_BUNDLE_INFO_PLIST}" DIRECTORY)
  get_filename_component(info_plist_name "${KIV_BUNDLE_INFO_PLIST}" NAME)
  install(FILES ${info_plist} DESTINATION "${bundle}/${info_plist_directory}" RENAME "${info_plist_name}" COMPONENT bundles)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION "${bundle}/${KIV_BUNDLE_EXECUTABLES}" RENAME "${executable}" COMPONENT bundles)
endfunction()

function(kiv_install_main_bundle destination)
  set(main_bundle "${destination}/${KIV_MAIN_BUNDLE}")
  kiv_install_bundle("${main_bundle}" ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist kiv-sample "${KIV_MAIN_EXECUTABLE}")
  kiv_install_bundle("${main_bundle}/${KIV_GUARDIAN_BUNDLE}" ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist
                     kiv-guardian "${KIV_GUARDIAN_EXECUTABLE}")
endfunction()

kiv_install_main_bundle(".")

kiv_install_bundle("${KIV_REMOVER_BUNDLE}" ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist remove-kiv
                   "${KIV_REMOVER_EXECUTABLE}")
kiv_install_main_bundle("${KIV_REMOVER_BUNDLE}/${KIV_EMBEDDED_MAIN_DIRECTORY}")

# The paths above as name=path, under the names tests/timings/ShellTimingsAgree.sh gives them: those
# into one bundle, those between bundles, and the executables installed below the prefix.
set(KIV_BUNDLE_PATHS
    "bundle_info_plist=${KIV_BUNDLE_INFO_PLIST}"
    "bundle_executables=${KIV_BUNDLE_EXECUTABLES}"
    "guardian_bundle=${KIV_GUARDIAN_BUNDLE}"
    "guardian_executable=${KIV_BUNDLE_EXECUTABLES}/${KIV_GUARDIAN_EXECUTABLE}"
    "embedded_executable=${KIV_EMBEDDED_MAIN_DIRECTORY}/${KIV_MAIN_BUNDLE}/${KIV_BUNDLE_EXECUTABLES}/${KIV_MAIN_EXECUTABLE}"
    "kiv_exe=${KIV_MAIN_BUNDLE}/${KIV_BUNDLE_EXECUTABLES}/${KIV_MAIN_EXECUTABLE}"
    "guardian_exe=${KIV_MAIN_BUNDLE}/${KIV_GUARDIAN_BUNDLE}/${KIV_BUNDLE_EXECUTABLES}/${KIV_GUARDIAN_EXECUTABLE}"
    "remover_exe=${KIV_REMOVER_BUNDLE}/${KIV_BUNDLE_EXECUTABLES}/${KIV_REMOVER_EXECUTABLE}")
