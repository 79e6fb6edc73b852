# The suite built in a tree of its own with the host's threads library named
# as a third backend, "host": its programs land in suite/host, link the shim
# made for it and no loomkit library, and run.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(build ${WORK_DIR}/build)

run(out COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DLOOMKIT_TESTS=OFF -DLOOMKIT_BENCH=OFF
  -DLOOMKIT_EXTERNAL_BACKEND_NAME=host
  -DLOOMKIT_EXTERNAL_BACKEND_INCLUDE_DIRS=/usr/include
  -DLOOMKIT_EXTERNAL_BACKEND_LIBRARIES=-pthread)
expect_in("${out}" "Suite backend 'host': -pthread" "configure")
run(out COMMAND ${CMAKE_COMMAND} --build ${build} --target suite-host)

foreach(p IN LISTS PROGRAMS)
  expect_files(${build}/suite/host ${p})
endforeach()
run(out COMMAND ldd ${build}/suite/host/reapcheck)
expect_in("${out}" "libloomkit-host.so => ${build}/" "suite/host/reapcheck")
expect_not_in("${out}" "libloomkit.so" "suite/host/reapcheck")
expect_not_in("${out}" "libloomkit-native.so" "suite/host/reapcheck")

run(out COMMAND ${build}/suite/host/reapcheck)
expect_in("${out}" "reapcheck PASSED" "suite/host/reapcheck")

# loomcheck judges the third backend by its folder's name.
run(out COMMAND ${LOOMCHECK} --backend host --suite-dir ${build}/suite
  --only reapcheck,spawncheck)
expect_in("${out}" "2 programs against host: 2 PASS" "runner")

# Installed, the third backend sits beside the other two with its shim.
run(out COMMAND ${CMAKE_COMMAND} --build ${build})
run(out COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix)
set(installed ${WORK_DIR}/prefix/libexec/loomkit/host/reapcheck)
expect_links(${installed} libloomkit-host.so ${WORK_DIR}/prefix)
run(out COMMAND ${installed})
expect_in("${out}" "reapcheck PASSED" "installed host/reapcheck")
