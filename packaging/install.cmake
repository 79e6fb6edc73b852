# What `cmake --install` puts where, the files that let other projects link
# loomkit (pkg-config, CMake package), and the Debian package (cpack -G DEB).
#
#   lib/libloomkit.so.X.Y.Z          the runtime (soname libloomkit.so.X), and
#   lib/libloomkit.so(.X)            its links
#   lib/libloomkit-native.so         the shim over the host's threads library
#   lib/libloomkit-NAME.so           the shim of an external backend, if any
#   include/loomkit.h
#   lib/pkgconfig/loomkit.pc
#   lib/cmake/loomkit/               loomkitConfig.cmake -> loomkit::loomkit
#   libexec/loomkit/BACKEND/PROGRAM  the suite, one folder per backend
#   bin/loomcheck                    the runner
#   bin/loomkit-explore              the schedule explorer
#   lib/libloomkit-tsan.a            points between memory accesses (-fsanitize=thread code)
#   share/doc/loomkit/               README.md, docs/
#
# lib is CMAKE_INSTALL_LIBDIR (lib/<multiarch> when the prefix is /usr).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LOOMKIT_INSTALL_SUITEDIR ${CMAKE_INSTALL_LIBEXECDIR}/loomkit)
set(LOOMKIT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/loomkit)
set(LOOMKIT_INSTALL_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The runtime and its header.
install(TARGETS loomkit LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/loomkit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The suite: every backend's programs and the library they link.
foreach(backend IN LISTS LOOMKIT_SUITE_BACKENDS)
  if(backend STREQUAL "loomkit")
    set(lib loomkit)
  else()
    set(lib loomkit-${backend})
  endif()
  if(NOT backend STREQUAL "loomkit" AND TARGET ${lib})
    get_target_property(lib_type ${lib} TYPE)
    if(lib_type STREQUAL "SHARED_LIBRARY")
      install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
  # Installed programs find the libraries relative to themselves, so that an
  # installed tree works wherever it is unpacked.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(rpath "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH rel "/${LOOMKIT_INSTALL_SUITEDIR}/${backend}" "/${CMAKE_INSTALL_LIBDIR}")
    set(rpath "$ORIGIN/${rel}")
  endif()
  foreach(name IN LISTS LOOMKIT_PROGRAMS)
    if(TARGET ${name}-${backend})
      set_target_properties(${name}-${backend} PROPERTIES INSTALL_RPATH "${rpath}")
      install(TARGETS ${name}-${backend} RUNTIME DESTINATION ${LOOMKIT_INSTALL_SUITEDIR}/${backend})
    endif()
  endforeach()
endforeach()

if(TARGET loomcheck)
  install(TARGETS loomcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET loomkit-explore)
  install(TARGETS loomkit-explore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS loomkit-tsan ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config. The prefix is the one given at install time (cmake --install
# --prefix, or the package's /usr), so the file is written then; a folder per
# destination keeps two installs that run at once apart.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(LOOMKIT_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(LOOMKIT_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(LOOMKIT_PC_PREFIX "@LOOMKIT_PC_PREFIX@")
set(pc_template ${CMAKE_BINARY_DIR}/packaging/loomkit.pc.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/loomkit.pc.in ${pc_template} @ONLY)
if(IS_ABSOLUTE "${LOOMKIT_INSTALL_PCDIR}")
  set(pc_destination "${LOOMKIT_INSTALL_PCDIR}")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${LOOMKIT_INSTALL_PCDIR}")
endif()
install(CODE "
  set(LOOMKIT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 loomkit_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(loomkit_pc \"${CMAKE_BINARY_DIR}/packaging/pc-\${loomkit_pc_key}/loomkit.pc\")
  configure_file(\"${pc_template}\" \"\${loomkit_pc}\" @ONLY)
  file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE FILES \"\${loomkit_pc}\")
")

# CMake package: the file names the library relative to its own place.
get_target_property(loomkit_version loomkit VERSION)
get_target_property(loomkit_soversion loomkit SOVERSION)
set(lib_file ${CMAKE_SHARED_LIBRARY_PREFIX}loomkit${CMAKE_SHARED_LIBRARY_SUFFIX})
set(LOOMKIT_SONAME ${lib_file}.${loomkit_soversion})
set(LOOMKIT_LIBRARY_FILE ${CMAKE_INSTALL_LIBDIR}/${lib_file}.${loomkit_version})
set(LOOMKIT_TSAN_LIBRARY_FILE ${CMAKE_INSTALL_LIBDIR}/libloomkit-tsan.a)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/loomkitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/loomkitConfig.cmake
  INSTALL_DESTINATION ${LOOMKIT_INSTALL_CMAKEDIR}
  PATH_VARS LOOMKIT_LIBRARY_FILE LOOMKIT_TSAN_LIBRARY_FILE CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/loomkitConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/packaging/loomkitConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/loomkitConfigVersion.cmake
  DESTINATION ${LOOMKIT_INSTALL_CMAKEDIR})

# Debian package: `cpack -G DEB` in the build folder writes
# loomkit_VERSION_ARCH.deb, for `apt-get install ./loomkit_*.deb`.
set(CPACK_PACKAGE_NAME loomkit)
set(CPACK_PACKAGE_VENDOR "loomkit developers")
set(CPACK_PACKAGE_CONTACT "loomkit developers <loomkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "user-level POSIX threads runtime, and a suite that judges a threads library")
set(CPACK_PACKAGE_DESCRIPTION
  "libloomkit.so runs every POSIX thread of a process on the one kernel thread the process
starts with; a program gets it by linking it ahead of libc. The package also holds the
suite's twelve programs, built against loomkit and against the host's threads library,
and the runner loomcheck that judges them.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
