# The runtime writer library as a package a main application can use, installed beside the bundles:
#   P/include/kiv/RuntimeWriter.hpp          the runtime files and the login entry
#   P/include/kiv/OwnGuardian.hpp            the own bundle and the start of its guardian
#                                            (both headers include only the standard library)
#   P/lib/libkiv-runtime.a                   self-contained: see runtime/CMakeLists.txt
#   P/lib/cmake/KivRuntime/                  find_package(KivRuntime) gives the target Kiv::Runtime
#   P/lib/pkgconfig/kiv-runtime.pc           pkg-config --cflags --libs kiv-runtime
# Both descriptions locate the prefix from where they lie, so the installed tree can be moved.

include(CMakePackageConfigHelpers)

install(TARGETS kiv_runtime_writer EXPORT KivRuntimeTargets ARCHIVE DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/runtime/RuntimeWriter.hpp ${PROJECT_SOURCE_DIR}/runtime/OwnGuardian.hpp
        DESTINATION include/kiv)
install(EXPORT KivRuntimeTargets NAMESPACE Kiv:: DESTINATION lib/cmake/KivRuntime)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivRuntimeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/KivRuntimeConfig.cmake
                              INSTALL_DESTINATION lib/cmake/KivRuntime)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KivRuntimeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KivRuntimeConfig.cmake
              ${PROJECT_BINARY_DIR}/package/KivRuntimeConfigVersion.cmake
        DESTINATION lib/cmake/KivRuntime)

configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv-runtime.pc.in ${PROJECT_BINARY_DIR}/package/kiv-runtime.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kiv-runtime.pc DESTINATION lib/pkgconfig)
