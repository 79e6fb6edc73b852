# cmake --install into a fresh prefix; a small outside program built against
# it with pkg-config and with find_package(loomkit) must run on loomkit.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

run(out COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
installed_files(files)
expect_files(${prefix} ${files})

set(source ${OUTSIDE_DIR}/uses_loomkit.c)
set(ok "uses_loomkit: on loomkit (${prefix}/${LIBDIR}/libloomkit.so.${SOVERSION})")

# pkg-config, with nothing but the installed tree on its path.
run(flags ENV PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
  COMMAND pkg-config --cflags --libs loomkit)
string(STRIP "${flags}" flags)
expect_in("${flags}" "-I${prefix}/include" "pkg-config --cflags")
expect_in("${flags}" "-L${prefix}/${LIBDIR} -lloomkit" "pkg-config --libs")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(out COMMAND ${C_COMPILER} ${source} ${flags} -o ${WORK_DIR}/uses_loomkit_pc)
run(out COMMAND readelf -d ${WORK_DIR}/uses_loomkit_pc)
expect_in("${out}" "Shared library: [libloomkit.so.${SOVERSION}]" "soname recorded by the link")
run(out ENV LD_LIBRARY_PATH=${prefix}/${LIBDIR} COMMAND ${WORK_DIR}/uses_loomkit_pc)
expect_in("${out}" "${ok}" "program built with pkg-config")

# find_package(loomkit) through CMAKE_PREFIX_PATH.
set(build ${WORK_DIR}/uses_loomkit_cmake)
run(out COMMAND ${CMAKE_COMMAND} -S ${OUTSIDE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix})
file(STRINGS ${build}/CMakeCache.txt found REGEX "^loomkit_DIR:")
expect_in("${found}" "=${prefix}/${LIBDIR}/cmake/loomkit" "find_package(loomkit)")
run(out COMMAND ${CMAKE_COMMAND} --build ${build})
run(out COMMAND ${build}/uses_loomkit)
expect_in("${out}" "${ok}" "program built with find_package")
run(out COMMAND ${build}/uses_loomkit_tsan)
expect_in("${out}" "${ok}" "instrumented program built with find_package")

# The installed suite finds its libraries in the tree, and the installed
# runner judges it.
expect_links(${prefix}/libexec/loomkit/loomkit/reapcheck libloomkit.so.${SOVERSION} ${prefix})
expect_links(${prefix}/libexec/loomkit/native/reapcheck libloomkit-native.so ${prefix})
run_installed_runner(${prefix})
run_installed_explorer(${prefix})
