# SPDX-License-Identifier: MIT
# Installation: the shared library (with its version and soname links), the two headers a caller
# includes, the kivbroker program and its manual page, a CMake package configuration
# (find_package(kiv_client) gives kiv_client::kiv_client), a pkg-config file, and the licence
# and README in the documentation folder (share/doc/kiv_client). The frame protocol header stays
# in the tree: kiv_client.h does not include it and the library exports none of it, so it is no
# part of the interface a program builds against.
#
#   cmake --install <build dir> [--prefix <dir>]
#
# The pkg-config file is written at install time, so that it names the prefix actually used.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv_client)

install(TARGETS kiv_client EXPORT kiv_client_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# kiv_client.h includes "kiv_client/julia/julia_runtime.h": the library's own declarations of
# the runtime's items, in the package's own folder, apart from the runtime's headers.
install(FILES ${PROJECT_SOURCE_DIR}/src/kiv_client/kiv_client.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/kiv_client/julia/julia_runtime.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv_client/julia)
if(TARGET kivbroker)
  install(TARGETS kivbroker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The page's .TH line names the package version, filled in here from the one place it lives.
  configure_file(${PROJECT_SOURCE_DIR}/man/kivbroker.1.in ${PROJECT_BINARY_DIR}/man/kivbroker.1
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/kivbroker.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The licence, as an SPDX identifier for the two package files; its text is LICENSE.
set(KIV_LICENSE MIT)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT kiv_client_targets
  NAMESPACE kiv_client::
  FILE kiv_clientTargets.cmake
  DESTINATION ${KIV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kiv_clientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kiv_clientConfig.cmake
  INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kiv_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kiv_clientConfig.cmake
              ${PROJECT_BINARY_DIR}/kiv_clientConfigVersion.cmake
  DESTINATION ${KIV_INSTALL_CMAKEDIR})

# kiv_client.pc: the template gets the version and the directories now, the prefix when
# installing (the @KIV_PC_PREFIX@ placeholder survives the first pass unchanged).
set(KIV_PC_PREFIX "@KIV_PC_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KIV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KIV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv_client.pc.in
  ${PROJECT_BINARY_DIR}/kiv_client.pc.template @ONLY)
install(CODE "
  set(KIV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kiv_client.pc.template\"
                 \"${PROJECT_BINARY_DIR}/kiv_client.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/kiv_client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
