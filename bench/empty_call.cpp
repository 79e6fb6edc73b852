/*
 * Defines the empty function that empty_call_pair times, two calls per pass.
 */
#include "empty_call.h"

extern "C" __attribute__((visibility("default"))) void loomkit_bench_empty(void*) {}
