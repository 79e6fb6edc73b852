/* A corpus of frames that end their thread with pthread_exit. Each corpus
 * source (exit_corpus_c.c, exit_corpus_cxx.cpp) is built once per variant
 * of the compiler's options (verify/unit/CMakeLists.txt), so that the
 * unwind information of every variant is met: -O0 and -O2, frame pointers
 * kept and left out, and for C with and without -fexceptions. */
#ifndef EXIT_CORPUS_H
#define EXIT_CORPUS_H
#ifdef __cplusplus
extern "C" {
#endif

struct exit_case {
  const char* name;
  void* (*routine)(void*); /* a start routine; it exits with its argument */
  int cleanups;            /* destructors and cleanup handlers it runs per exit */
};

/* Bumped by every destructor and cleanup handler of the corpus. */
extern int corpus_cleanups;

/* The variants, as the build makes them. */
#define EXIT_CORPUS_VARIANTS(X)                                                \
  X(c_O0_fp) X(c_O0_nofp) X(c_O2_fp) X(c_O2_nofp) X(c_O0_fp_exceptions)        \
  X(c_O0_nofp_exceptions) X(c_O2_fp_exceptions) X(c_O2_nofp_exceptions)        \
  X(cxx_O0_fp) X(cxx_O0_nofp) X(cxx_O2_fp) X(cxx_O2_nofp)

/* Each variant's cases; the first has nothing to clean up, and every case
 * reaches pthread_exit through that same exit call. */
#define EXIT_CORPUS_DECLARE(variant) const struct exit_case* exit_cases_##variant(int* count);
EXIT_CORPUS_VARIANTS(EXIT_CORPUS_DECLARE)
#undef EXIT_CORPUS_DECLARE

#ifdef __cplusplus
}
#endif
#endif
