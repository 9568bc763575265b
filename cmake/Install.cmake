# What `cmake --install` puts in place besides the programs (whose rules
# sit with their targets): the library with its header, a pkg-config file,
# a CMake package configuration, and the udev rule for the boxes.
include(CMakePackageConfigHelpers)

install(TARGETS vendlink EXPORT VendlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vendlink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: the prefix found from the file's own place, so that a tree
# installed with `cmake --install --prefix` elsewhere still describes itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VENDLINK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  set(VENDLINK_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VENDLINK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VENDLINK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VENDLINK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VENDLINK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(packaging/vendlink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vendlink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vendlink.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(Vendlink) and link Vendlink::vendlink.
set(VENDLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vendlink)
install(EXPORT VendlinkTargets NAMESPACE Vendlink:: DESTINATION ${VENDLINK_CMAKE_DIR})
configure_package_config_file(packaging/VendlinkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VendlinkConfig.cmake INSTALL_DESTINATION ${VENDLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VendlinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VendlinkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VendlinkConfigVersion.cmake DESTINATION ${VENDLINK_CMAKE_DIR})

# udev looks in <prefix>/lib/udev/rules.d (not the multiarch library folder).
install(FILES packaging/70-vendlink.rules DESTINATION lib/udev/rules.d)

# Manual pages of the programs.
install(FILES packaging/man/vendlink.1 packaging/man/vendbox.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET coinpad)
  install(FILES packaging/man/coinpad.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
