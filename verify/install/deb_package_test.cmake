# cpack -G DEB; the package is unpacked with dpkg-deb -x (not installed) and
# its runner run from there.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(out IN ${BUILD_DIR}
  COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${WORK_DIR}/out)
file(GLOB debs ${WORK_DIR}/out/loomkit_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one loomkit_*.deb, found: ${debs}")
endif()

run(fields COMMAND dpkg-deb -f ${debs} Package Version Depends)
expect_in("${fields}" "Package: loomkit" "control")
expect_in("${fields}" "Version: ${VERSION}" "control")
string(REGEX MATCH "Depends: [^\n]*" depends "${fields}")
expect_in("${depends}" "libc6 (>=" "Depends")
expect_in("${depends}" "libstdc++6 (>=" "Depends")

set(root ${WORK_DIR}/root)
run(out COMMAND dpkg-deb -x ${debs} ${root})
set(prefix ${root}/usr)
installed_files(files)
expect_files(${prefix} ${files})
file(READ ${prefix}/${LIBDIR}/pkgconfig/loomkit.pc pc)
expect_in("${pc}" "prefix=/usr\n" "loomkit.pc")

expect_links(${prefix}/libexec/loomkit/loomkit/reapcheck libloomkit.so.${SOVERSION} ${prefix})
run_installed_runner(${prefix})
run_installed_explorer(${prefix})
