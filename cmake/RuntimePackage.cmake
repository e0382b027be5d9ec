# The runtime writer library as a package a main application can use, installed beside the bundles as
# the install component "library" (`cmake --install BUILD --component library` installs it alone, from
# a build of just kiv_runtime_writer: the library preset). Below the prefix P, in the GNU directories:
#   P/include/kiv/RuntimeWriter.hpp          the runtime files and the login entry
#   P/include/kiv/OwnGuardian.hpp            the own bundle and the start of its guardian
#                                            (both headers include only the standard library)
#   P/lib/libkiv-runtime.a                   self-contained and position-independent: see
#                                            runtime/CMakeLists.txt
#   P/lib/cmake/KivRuntime/                  find_package(KivRuntime) gives the target Kiv::Runtime
#   P/lib/pkgconfig/kiv-runtime.pc           pkg-config --cflags --libs kiv-runtime
# (lib is CMAKE_INSTALL_LIBDIR, lib/<multiarch> for a /usr prefix on Debian.) Both descriptions locate
# the prefix from where they lie, so the installed tree can be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PACKAGE_DIRECTORY ${CMAKE_INSTALL_LIBDIR}/cmake/KivRuntime)

install(TARGETS kiv_runtime_writer EXPORT KivRuntimeTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/runtime/RuntimeWriter.hpp ${PROJECT_SOURCE_DIR}/runtime/OwnGuardian.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv COMPONENT library)
install(EXPORT KivRuntimeTargets NAMESPACE Kiv:: DESTINATION ${KIV_PACKAGE_DIRECTORY} COMPONENT library)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivRuntimeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/KivRuntimeConfig.cmake
                              INSTALL_DESTINATION ${KIV_PACKAGE_DIRECTORY})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KivRuntimeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KivRuntimeConfig.cmake
              ${PROJECT_BINARY_DIR}/package/KivRuntimeConfigVersion.cmake
        DESTINATION ${KIV_PACKAGE_DIRECTORY} COMPONENT library)

# The module finds the prefix from its own folder, however deep the library directory lies.
file(RELATIVE_PATH KIV_PKGCONFIG_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KIV_PKGCONFIG_TO_PREFIX "${KIV_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv-runtime.pc.in ${PROJECT_BINARY_DIR}/package/kiv-runtime.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kiv-runtime.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)
