# What `cmake --install` puts under the prefix, and the release archives (CPack):
#   bin/modhost                      the command-line host (it finds the modules in lib/dblkit/)
#   lib/dblkit/<module>.so|.dll      the modules, loaded by path
#   include/dblkit/                  dblkit.h (C) and the C++ helpers for module writers
#   lib/cmake/dblkit/                find_package(dblkit CONFIG): dblkit::headers, dblkit::modhost,
#                                    dblkit::<module>, and dblkit_add_module()
#   lib/pkgconfig/dblkit.pc          for builds without CMake
#   share/doc/dblkit/README.md
include(CMakePackageConfigHelpers)

install(TARGETS ${DBLKIT_MODULES} EXPORT dblkitTargets LIBRARY DESTINATION ${DBLKIT_INSTALL_MODULEDIR})
install(TARGETS modhost dblkit_headers EXPORT dblkitTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES common/dblkit.h common/value_pair.h common/handle_reading.h common/address_handles.h
              common/trusted_pairs.h common/generation_registry.h
        DESTINATION ${DBLKIT_INSTALL_INCLUDEDIR})
install(EXPORT dblkitTargets NAMESPACE dblkit:: DESTINATION ${DBLKIT_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/dblkitConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfig.cmake
                              INSTALL_DESTINATION ${DBLKIT_INSTALL_CMAKEDIR}
                              PATH_VARS DBLKIT_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dblkitConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfigVersion.cmake
              cmake/dblkitModule.cmake cmake/CheckExports.cmake
        DESTINATION ${DBLKIT_INSTALL_CMAKEDIR})

file(RELATIVE_PATH DBLKIT_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)  # relocatable
configure_file(cmake/dblkit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dblkit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dblkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One archive for the target being built: dblkit-<version>-<system>-<processor>.tar.gz, or .zip
# for Windows.
set(CPACK_PACKAGE_NAME dblkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
