/* A thread's data used after the thread ended: the worker publishes its
 * session record, kept as thread-specific data and torn down (cleared) when
 * the worker ends, and goes on; the reader uses the record after taking it.
 * When the worker ends in between, the reader sees a torn-down record
 * (status 1). The fixed twin (-DFIXED) keeps the worker, and so its
 * record, until the reader is done with it. */
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

struct session {
  int id;
  char owner[16];
};

static pthread_key_t session_key;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct session* published;
static struct session storage;
static sem_t reader_done;

static void tear_down(void* s) { memset(s, 0, sizeof(struct session)); }

static void* worker(void* arg) {
  (void)arg;
  struct session* s = &storage;
  s->id = 7;
  strcpy(s->owner, "worker");
  pthread_setspecific(session_key, s);
  pthread_mutex_lock(&lock);
  published = s;
  pthread_mutex_unlock(&lock);
  sched_yield();  /* the rest of its work */
#ifdef FIXED
  sem_wait(&reader_done);
#endif
  return NULL;
}

static void* reader(void* arg) {
  (void)arg;
  struct session* s;
  for (;;) {
    pthread_mutex_lock(&lock);
    s = published;
    pthread_mutex_unlock(&lock);
    if (s) break;
    sched_yield();
  }
  pthread_mutex_lock(&lock);
  int id = s->id;
  pthread_mutex_unlock(&lock);
  if (id != 7) {
    fprintf(stderr, "session record used after its thread ended: id %d\n", id);
    return (void*)1;
  }
  printf("session %d of %s\n", id, s->owner);
#ifdef FIXED
  sem_post(&reader_done);
#endif
  return NULL;
}

int main(void) {
  pthread_key_create(&session_key, tear_down);
  sem_init(&reader_done, 0, 0);
  pthread_t r, w;
  void* failed;
  pthread_create(&r, NULL, reader, NULL);
  pthread_create(&w, NULL, worker, NULL);
  pthread_join(r, &failed);
  pthread_join(w, NULL);
  return failed ? 1 : 0;
}
