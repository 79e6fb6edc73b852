#pragma once

/* Set by the program's other thread if it ever runs in a child. */
extern volatile int other_ran_in_child;
/* Set in a child once the library's child handler has yielded and slept. */
extern int child_handler_done;
/* How the child of the library's own fork, made before loomkit started,
 * ended: 0 when it could sleep, create and join a thread. */
extern int early_fork_status;
