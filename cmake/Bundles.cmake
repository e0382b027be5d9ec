# `cmake --install BUILD --prefix P` lays out real bundles:
#   P/Kiv.app                      the sample main application, with the guardian in
#                                  Contents/Library/LoginItems/Kiv Guardian.app
#   P/Remove Kiv.app               the removal launcher, with a complete copy of Kiv.app in
#                                  Contents/Resources
# Executables are copies, not links: a program finds its bundle from its own resolved location.
# The bundles are the install component "bundles": `cmake --install BUILD --component bundles` lays
# them out alone, from a build of just kiv-sample, kiv-guardian and remove-kiv (the demo preset).

configure_file(${PROJECT_SOURCE_DIR}/sample/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/guardian/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/remover/Info.plist.in ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist @ONLY)

function(kiv_install_main_bundle destination)
  install(FILES ${PROJECT_BINARY_DIR}/bundles/Kiv/Info.plist DESTINATION "${destination}/Kiv.app/Contents" COMPONENT bundles)
  install(PROGRAMS $<TARGET_FILE:kiv-sample> DESTINATION "${destination}/Kiv.app/Contents/MacOS" RENAME "Kiv" COMPONENT bundles)
  set(guardian_bundle "${destination}/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app")
  install(FILES ${PROJECT_BINARY_DIR}/bundles/Guardian/Info.plist DESTINATION "${guardian_bundle}/Contents" COMPONENT bundles)
  install(PROGRAMS $<TARGET_FILE:kiv-guardian> DESTINATION "${guardian_bundle}/Contents/MacOS" RENAME "Kiv Guardian" COMPONENT bundles)
endfunction()

kiv_install_main_bundle(".")

install(FILES ${PROJECT_BINARY_DIR}/bundles/Remover/Info.plist DESTINATION "Remove Kiv.app/Contents" COMPONENT bundles)
install(PROGRAMS $<TARGET_FILE:remove-kiv> DESTINATION "Remove Kiv.app/Contents/MacOS" RENAME "Remove Kiv" COMPONENT bundles)
kiv_install_main_bundle("Remove Kiv.app/Contents/Resources")
