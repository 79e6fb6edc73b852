/*
 * Library constructors append results here; main later requires got to equal want.
 */
#pragma once

struct early_result {
  const char* what;
  int got, want;
};
enum { early_max = 64 };
extern struct early_result early_results[early_max];
extern int early_count;
