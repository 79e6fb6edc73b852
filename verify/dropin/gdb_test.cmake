# Runs gdb in batch mode on gdb_sample, stopped while its threads are blocked
# in a lock-order deadlock, and checks what the loomkit commands print.
#   cmake -DGDB=... -DSAMPLE=... -DEXTENSION=... -P gdb_test.cmake
execute_process(
  COMMAND ${GDB} -q -batch -nx
    -ex "set debuginfod enabled off"
    -ex "handle SIG40 nostop noprint pass"
    -ex run
    -ex "source ${EXTENSION}"
    -ex "loomkit threads"
    -ex "loomkit bt 2"
    -ex "loomkit bt 4"
    -ex "loomkit bt 1"
    -ex "info registers rip"
    -ex kill
    ${SAMPLE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gdb ended with ${status}")
endif()

set(hex "0x[0-9a-f]+")
# Each check: a regular expression the output must match.
set(checks
  "Program received signal SIGTRAP"
  "4 loomkit thread\\(s\\)"
  "\n1 +running \\(current\\) +\\[initial\\]"
  "\n2 +blocked +waits for mutex ${hex}, held by thread 3 start=[^\n]*hold_left_then_take_right"
  "\n3 +blocked +waits for mutex ${hex}, held by thread 2 start=[^\n]*hold_right_then_take_left"
  "\n4 +blocked +waits for join of thread 2 "
  # Thread 2's own frames, from its saved context: parked in the lock of
  # its second mutex, called from its start routine (the lock's outer frame
  # may be a tail call, leaving only loomkit's inner lock frames to show).
  "loomkit thread 2 \\(blocked\\)\n#0 [^\n]*\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [^\n]*(pthread_mutex_lock|lock_slow|lock_mutex|lock_plain_mutex)[^\n]*\n#[0-9]+ [^\n]*hold_left_then_take_right[^\n]*gdb_sample.cpp:18"
  "loomkit thread 4 \\(blocked\\)\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [^\n]*pthread_join[^\n]*\n#[0-9]+ [^\n]*join_the_first"
  # A backtrace ends at the thread's entry, not in its stack's unused bytes.
  "(make_fcontext|loomkit_make_context) [^\n]*\nloomkit thread 4 "
  # The running thread's own stack, and its registers back as they were.
  "loomkit thread 1 \\(running\\)\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [^\n]* main \\(\\)"
  "rip +${hex} +${hex} <[^>]*(raise|kill|default_action|act_by_default)[^>]*>")
foreach(check IN LISTS checks)
  if(NOT out MATCHES "${check}")
    message(FATAL_ERROR "gdb output does not match: ${check}")
  endif()
endforeach()
# Another thread's frames must not leak into thread 2's backtrace.
string(REGEX MATCH "loomkit thread 2 [^\n]*\n(#[^\n]*\n)*" bt2 "${out}")
if(bt2 MATCHES "hold_right_then_take_left|join_the_first|main \\(\\)")
  message(FATAL_ERROR "thread 2's backtrace shows another thread's frames")
endif()
