# Helpers for the cmake -P scripts of this folder.
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")

# run(OUT_VAR [ENV NAME=VALUE...] [IN DIR] COMMAND ...): runs the command,
# stops the test unless it exits 0, and stores stdout+stderr in OUT_VAR.
function(run out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IN" "ENV;COMMAND")
  set(cmd ${arg_COMMAND})
  if(arg_ENV)
    set(cmd ${CMAKE_COMMAND} -E env ${arg_ENV} ${cmd})
  endif()
  if(NOT arg_IN)
    set(arg_IN ${WORK_DIR})
  endif()
  execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${arg_IN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  string(REPLACE ";" " " shown "${arg_ENV} ${arg_COMMAND}")
  message(STATUS "$ ${shown}\n${text}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "exit status ${rc}: ${shown}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect_in text wanted what)
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: no \"${wanted}\" in:\n${text}")
  endif()
endfunction()

function(expect_not_in text unwanted what)
  string(FIND "${text}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what}: \"${unwanted}\" in:\n${text}")
  endif()
endfunction()

function(expect_files root)
  foreach(f IN LISTS ARGN)
    if(NOT EXISTS "${root}/${f}")
      message(FATAL_ERROR "not installed: ${root}/${f}")
    endif()
  endforeach()
endfunction()

# The files every installed tree holds, relative to its prefix.
function(installed_files out)
  set(files
    ${LIBDIR}/libloomkit.so.${VERSION} ${LIBDIR}/libloomkit.so.${SOVERSION} ${LIBDIR}/libloomkit.so
    ${LIBDIR}/libloomkit-native.so
    ${LIBDIR}/pkgconfig/loomkit.pc
    ${LIBDIR}/cmake/loomkit/loomkitConfig.cmake ${LIBDIR}/cmake/loomkit/loomkitConfigVersion.cmake
    ${LIBDIR}/libloomkit-tsan.a
    include/loomkit.h bin/loomcheck bin/loomkit-explore
    share/doc/loomkit/README.md share/doc/loomkit/docs/architecture.md)
  foreach(backend loomkit native)
    foreach(p IN LISTS PROGRAMS)
      list(APPEND files libexec/loomkit/${backend}/${p})
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Runs the installed explorer on a program of the host's threads: it must
# preload the installed library, not the build's.
function(run_installed_explorer prefix)
  run(out COMMAND ${prefix}/bin/loomkit-explore --runs 20 --seed 1 --jobs 2
    -- ${prefix}/libexec/loomkit/native/spawncheck)
  expect_in("${out}" "20 runs, 0 failed" "explorer")
  execute_process(COMMAND ${prefix}/bin/loomkit-explore --runs 1 --seed 1 -- false
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  expect_in("${out}" "LD_PRELOAD=${prefix}/${LIBDIR}/libloomkit.so" "explorer's replay command")
endfunction()

# Runs the installed runner on two quick programs of both backends and checks
# it took them from the installed tree.
function(run_installed_runner prefix)
  foreach(backend loomkit native)
    run(out COMMAND ${prefix}/bin/loomcheck --backend ${backend}
      --suite-dir ${prefix}/libexec/loomkit --only reapcheck,spawncheck)
    expect_in("${out}" "against ${backend}, from ${prefix}/libexec/loomkit" "runner")
    expect_in("${out}" "2 programs against ${backend}: 2 PASS" "runner")
  endforeach()
endfunction()

# The program's threads library must be the one found under the prefix.
function(expect_links program lib prefix)
  run(out COMMAND ldd ${program})
  string(REGEX MATCH "${lib}[^\n]* => [^\n]*" line "${out}")
  expect_in("${line}" "=> ${prefix}/" "${program} links ${lib} from ${prefix}")
endfunction()
