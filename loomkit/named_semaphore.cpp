// Named semaphores: sem_open, sem_close, sem_unlink, within one process.
//
// A name is looked up in the process's own table, so opening it twice gives
// the same semaphore, and its value lasts while the name does (after the
// last close too), as with the host's. Names are checked and answered as the
// host does (EINVAL, ENAMETOOLONG, ENOENT, EEXIST).
//
// Another process does not see these semaphores. Where that would give a
// silently wrong answer loomkit can tell, it refuses with ENOSYS instead:
// opening a name that some other process has made with the host's library
// (it is in /dev/shm). A process that makes a name here cannot be told from
// one that shares nothing, and a forked child has copies of its parent's.
// sem_unlink of a name that only the system has removes it, as the host's
// would.

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "internal_calls.h"

namespace {

struct NamedSemaphore {
  sem_t sem;  // first: the sem_t* handed out is the object's address
  NamedSemaphore* next;
  unsigned opens;
  bool linked;  // its name still names it
  char name[NAME_MAX + 1];
};

NamedSemaphore* table = nullptr;

// Where the host's library keeps a name: /dev/shm/sem.NAME.
constexpr char host_prefix[] = "/dev/shm/sem.";
constexpr std::size_t host_component_max = NAME_MAX - (sizeof "sem." - 1);

enum class NameCheck { ok, invalid, too_long };

// The name without its leading slashes, and whether the host accepts it.
NameCheck check_name(const char*& name) {
  while (*name == '/') ++name;
  std::size_t n = std::strlen(name);
  if (n == 0 || std::strchr(name, '/')) return NameCheck::invalid;
  if (n > NAME_MAX) return NameCheck::invalid;
  if (n > host_component_max) return NameCheck::too_long;
  return NameCheck::ok;
}

void host_path(const char* name, char (&path)[sizeof host_prefix + NAME_MAX]) {
  std::memcpy(path, host_prefix, sizeof host_prefix - 1);
  std::strcpy(path + sizeof host_prefix - 1, name);
}

bool the_system_has(const char* name) {
  char path[sizeof host_prefix + NAME_MAX];
  host_path(name, path);
  struct stat st;
  return stat(path, &st) == 0;
}

NamedSemaphore* find_linked(const char* name) {
  for (NamedSemaphore* s = table; s; s = s->next)
    if (s->linked && std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

void forget(NamedSemaphore* gone) {
  for (NamedSemaphore** p = &table; *p; p = &(*p)->next)
    if (*p == gone) {
      *p = gone->next;
      // Threads still waiting on it (which POSIX leaves undefined) keep it
      // alive rather than wait on freed memory.
      if (loomkit_sem_destroy(&gone->sem) == 0) std::free(gone);
      return;
    }
}

sem_t* failed(int error) {
  errno = error;
  return SEM_FAILED;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT sem_t* sem_open(const char* name, int oflag, ...) noexcept {
  switch (check_name(name)) {
    case NameCheck::invalid: return failed(EINVAL);
    case NameCheck::too_long: return failed(ENAMETOOLONG);
    case NameCheck::ok: break;
  }
  if (NamedSemaphore* s = find_linked(name)) {
    if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return failed(EEXIST);
    ++s->opens;
    return &s->sem;
  }
  if (the_system_has(name)) return failed(ENOSYS);  // another process's: not shared
  if (!(oflag & O_CREAT)) return failed(ENOENT);
  va_list args;
  va_start(args, oflag);
  va_arg(args, int);  // the mode: no file is made
  unsigned value = va_arg(args, unsigned);
  va_end(args);
  if (value > SEM_VALUE_MAX) return failed(EINVAL);
  auto s = static_cast<NamedSemaphore*>(std::calloc(1, sizeof(NamedSemaphore)));
  if (!s) return failed(ENOMEM);
  loomkit_sem_init(&s->sem, 0, value);
  std::strcpy(s->name, name);
  s->opens = 1;
  s->linked = true;
  s->next = table;
  table = s;
  return &s->sem;
}

LOOMKIT_EXPORT int sem_close(sem_t* sem) noexcept {
  for (NamedSemaphore* s = table; s; s = s->next) {
    if (&s->sem != sem || s->opens == 0) continue;
    if (--s->opens == 0 && !s->linked) forget(s);
    return 0;
  }
  errno = EINVAL;  // not a semaphore sem_open gave out
  return -1;
}

LOOMKIT_EXPORT int sem_unlink(const char* name) noexcept {
  int error = 0;
  switch (check_name(name)) {
    case NameCheck::invalid: error = ENOENT; break;
    case NameCheck::too_long: error = ENAMETOOLONG; break;
    case NameCheck::ok:
      if (NamedSemaphore* s = find_linked(name)) {
        s->linked = false;
        if (s->opens == 0) forget(s);
        return 0;
      } else {
        char path[sizeof host_prefix + NAME_MAX];
        host_path(name, path);
        if (unlink(path) == 0) return 0;
        error = errno == EPERM ? EACCES : errno;  // as the host reports it
      }
  }
  errno = error;
  return -1;
}

}  // extern "C"
