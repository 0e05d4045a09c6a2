# What `cmake --install` puts under the prefix, and the release archives (CPack):
#   bin/modhost                      the command-line host (it finds the modules in lib/dblkit/)
#   lib/dblkit/<module>.so|.dll      the modules, loaded by path
#   lib/dblkit/dblkit.supp           what modhost --check's analyzers (valgrind) do not report
#   include/dblkit/                  dblkit.h (C) and the C++ helpers for module writers
#   lib/cmake/dblkit/                find_package(dblkit CONFIG): dblkit::headers, dblkit::cxx,
#                                    dblkit::modhost, dblkit::<module>, and dblkit_add_module()
#   lib/cmake/dblkit/toolchains/     the toolchain files for the kit's other targets
#   lib/pkgconfig/dblkit.pc          for builds without CMake
#   share/doc/dblkit/                README.md (the installed kit's own), LICENSE, docs/ (the
#                                    guides), examples/
# Any of these folders may be given as an absolute path (CMAKE_INSTALL_LIBDIR=/opt/x/lib64): the
# package, the .pc file and modhost then name it as it is, and the folders that stay relative
# under the prefix given to `cmake --install --prefix`, which may differ from the configured one.
include(CMakePackageConfigHelpers)

install(TARGETS ${DBLKIT_MODULES} EXPORT dblkitTargets LIBRARY DESTINATION ${DBLKIT_INSTALL_MODULEDIR})
install(FILES modhost/check/dblkit.supp DESTINATION ${DBLKIT_INSTALL_MODULEDIR})  # modhost --check's analyzers
install(TARGETS ${kit_target_prefix}modhost dblkit_headers dblkit_cxx EXPORT dblkitTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Each header keeps its folder under include/dblkit/ (registry/), so that relative includes hold.
foreach(header IN LISTS DBLKIT_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES common/${header} DESTINATION ${DBLKIT_INSTALL_INCLUDEDIR}/${folder})
endforeach()
install(EXPORT dblkitTargets NAMESPACE dblkit:: DESTINATION ${DBLKIT_INSTALL_CMAKEDIR})

# The target the kit is built for, which the version file compares with a project's: the system,
# the processor family (spellings differ: x86_64, AMD64; i686, x86) and the pointer size.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" DBLKIT_TARGET_FAMILY)
if(DBLKIT_TARGET_FAMILY MATCHES "^(x86_64|amd64|x64|i[3-6]86|x86)$")
  set(DBLKIT_TARGET_FAMILY x86)
elseif(DBLKIT_TARGET_FAMILY MATCHES "^(aarch64|arm64)")
  set(DBLKIT_TARGET_FAMILY arm64)
endif()
math(EXPR DBLKIT_TARGET_BITS "${CMAKE_SIZEOF_VOID_P} * 8")

configure_package_config_file(cmake/dblkitConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfig.cmake
                              INSTALL_DESTINATION ${DBLKIT_INSTALL_CMAKEDIR}
                              PATH_VARS DBLKIT_INSTALL_MODULEDIR)
configure_file(cmake/dblkitConfigVersion.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dblkitConfigVersion.cmake
              cmake/dblkitModule.cmake cmake/CheckExports.cmake cmake/DescribedExports.cmake
        DESTINATION ${DBLKIT_INSTALL_CMAKEDIR})
install(FILES cmake/mingw.cmake cmake/mingw-x64.cmake cmake/mingw-x86.cmake cmake/i386.cmake cmake/aarch64.cmake
        DESTINATION ${DBLKIT_INSTALL_CMAKEDIR}/toolchains)

# The .pc file finds the prefix from its own folder (relocatable). In an absolute pkgconfig folder
# it cannot: there the prefix is the one `cmake --install --prefix` installs to, written at install
# time. An absolute include or module folder is written as it is. pkg-config splits Cflags at
# spaces, so a space in a written path is escaped, as pkg-config escapes ${pcfiledir}.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${pc_dir})
  set(DBLKIT_PC_PREFIX "@install_prefix@")  # filled in by the install rule below
else()
  file(RELATIVE_PATH to_prefix /root/${pc_dir} /root)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(DBLKIT_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
foreach(dir INCLUDEDIR MODULEDIR)
  if(dir STREQUAL INCLUDEDIR)
    set(path ${CMAKE_INSTALL_INCLUDEDIR})
  else()
    set(path ${DBLKIT_INSTALL_MODULEDIR})
  endif()
  if(IS_ABSOLUTE ${path})
    string(REPLACE " " "\\ " DBLKIT_PC_${dir} "${path}")
  else()
    set(DBLKIT_PC_${dir} "\${prefix}/${path}")
  endif()
endforeach()
configure_file(cmake/dblkit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dblkit.pc.in @ONLY)
install(CODE "set(_dblkit_pc [[${CMAKE_CURRENT_BINARY_DIR}/dblkit.pc]])")
install(CODE [[
  string(REPLACE " " "\\ " install_prefix "${CMAKE_INSTALL_PREFIX}")
  configure_file("${_dblkit_pc}.in" "${_dblkit_pc}" @ONLY)
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dblkit.pc DESTINATION ${pc_dir})

# The same for the CMake package: in an absolute folder its targets file cannot find the prefix
# from its own place, and CMake writes the configure-time prefix in it (_IMPORT_PREFIX, from which
# the include folder is found); the install rule puts the install-time prefix there instead.
if(IS_ABSOLUTE ${DBLKIT_INSTALL_CMAKEDIR})
  install(CODE "set(_dblkit_targets [[${DBLKIT_INSTALL_CMAKEDIR}/dblkitTargets.cmake]])
                set(_dblkit_configured [[set(_IMPORT_PREFIX \"${CMAKE_INSTALL_PREFIX}\")]])")
  install(CODE [[
    file(READ "$ENV{DESTDIR}${_dblkit_targets}" _dblkit_text)
    string(REPLACE "${_dblkit_configured}" "set(_IMPORT_PREFIX [==[${CMAKE_INSTALL_PREFIX}]==])"
           _dblkit_text "${_dblkit_text}")
    file(WRITE "$ENV{DESTDIR}${_dblkit_targets}" "${_dblkit_text}")
  ]])
endif()

# The installed kit has no sources, tools/ or build scripts: it gets a README of its own, the
# guides and the examples it refers to (without the Node.js host's node_modules: a user runs
# `npm ci` there).
install(FILES cmake/installed-README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples PATTERN node_modules EXCLUDE)
install(DIRECTORY bindings/ DESTINATION ${CMAKE_INSTALL_DATADIR}/dblkit/bindings PATTERN README.md EXCLUDE)  # the hosts bound from a description

# One archive for the target being built: dblkit-<version>-<system>-<processor>.tar.gz, or .zip
# for Windows. A project that adds the kit with KIT_INSTALL on packs it in its own archive.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME dblkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
