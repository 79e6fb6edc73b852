// Named semaphores: sem_open, sem_close, sem_unlink.
//
// A name is a file, /dev/shm/sem.NAME, where the system keeps named
// semaphores, holding a process-shared semaphore (pshared_semaphore.cpp)
// behind a header of loomkit's own. Every process that opens the name maps
// the file, so the same name is the same semaphore in all of them; a
// forked child has its parent's mappings, hence the same semaphores. A file
// is made whole under a name of its own and then linked to its name, so
// nobody ever opens one half made, and O_EXCL is the link's own refusal.
// The mode (less the umask) is the file's, and the value lasts while the
// name or a mapping does. Names are checked and answered as the host does
// (EINVAL, ENAMETOOLONG, ENOENT, EEXIST, EACCES).
//
// Within a process, opening a name that is open already gives the same
// address (the mapping is found by the file's identity), and each sem_open
// needs its sem_close before the mapping goes. A name made by another
// threads library (a file without loomkit's header) is refused with ENOSYS
// rather than read as something it is not.

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/export.h"
#include "posix/libc/internal_calls.h"

namespace {

// The file's contents.
struct SemaphoreFile {
  char magic[16];
  sem_t sem;
};
constexpr char file_magic[16] = "loomkit sem v1";

struct Opened {
  dev_t dev;
  ino_t ino;
  SemaphoreFile* file;
  unsigned opens;
  Opened* next;
};
Opened* opened = nullptr;

constexpr char prefix[] = "/dev/shm/sem.";
constexpr std::size_t component_max = NAME_MAX - (sizeof "sem." - 1);
using Path = char[sizeof prefix + NAME_MAX + 32];

enum class NameCheck { ok, invalid, too_long };

// The name without its leading slashes, and whether the host accepts it.
NameCheck check_name(const char*& name) {
  while (*name == '/') ++name;
  std::size_t n = std::strlen(name);
  if (n == 0 || std::strchr(name, '/')) return NameCheck::invalid;
  if (n > NAME_MAX) return NameCheck::invalid;
  if (n > component_max) return NameCheck::too_long;
  return NameCheck::ok;
}

void path_of(const char* name, Path& path) { std::snprintf(path, sizeof path, "%s%s", prefix, name); }

sem_t* failed(int error) {
  errno = error;
  return SEM_FAILED;
}

// The semaphore of an open descriptor of a named file: this process's
// mapping of it if it has one, else a new one. Closes fd.
sem_t* attach(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return failed(e);
  }
  for (Opened* o = opened; o; o = o->next)
    if (o->dev == st.st_dev && o->ino == st.st_ino) {
      close(fd);
      ++o->opens;
      return &o->file->sem;
    }
  if (static_cast<std::size_t>(st.st_size) < sizeof(SemaphoreFile)) {
    close(fd);
    return failed(ENOSYS);  // another library's semaphore
  }
  void* map = mmap(nullptr, sizeof(SemaphoreFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (map == MAP_FAILED) return failed(e);
  auto file = static_cast<SemaphoreFile*>(map);
  auto o = static_cast<Opened*>(std::malloc(sizeof(Opened)));
  if (!o || std::memcmp(file->magic, file_magic, sizeof file_magic) != 0) {
    std::free(o);
    munmap(map, sizeof(SemaphoreFile));
    return failed(o ? ENOSYS : ENOMEM);
  }
  *o = Opened{st.st_dev, st.st_ino, file, 1, opened};
  opened = o;
  return &file->sem;
}

// Makes the file whole under a name of its own, then links it to `path`.
// Returns the descriptor of the file now at `path`, or -1 with errno
// (EEXIST when the name was taken meanwhile).
int create(const Path& path, mode_t mode, unsigned value) {
  static unsigned serial = 0;
  Path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::snprintf(temporary, sizeof temporary, "/dev/shm/.loomkit-sem-%d-%u-%ld", getpid(), ++serial,
                  static_cast<long>(ts.tv_nsec));
    fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  SemaphoreFile init{};
  std::memcpy(init.magic, file_magic, sizeof file_magic);
  loomkit_sem_init(&init.sem, 1, value);
  bool written = pwrite(fd, &init, sizeof init, 0) == static_cast<ssize_t>(sizeof init);
  int e = errno;
  if (written && link(temporary, path) != 0) {
    written = false;
    e = errno;
  }
  unlink(temporary);
  if (!written) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT sem_t* sem_open(const char* name, int oflag, ...) noexcept {
  switch (check_name(name)) {
    case NameCheck::invalid: return failed(EINVAL);
    case NameCheck::too_long: return failed(ENAMETOOLONG);
    case NameCheck::ok: break;
  }
  Path path;
  path_of(name, path);
  mode_t mode = 0;
  unsigned value = 0;
  if (oflag & O_CREAT) {
    va_list args;
    va_start(args, oflag);
    mode = static_cast<mode_t>(va_arg(args, int));
    value = va_arg(args, unsigned);
    va_end(args);
  }
  bool exclusive = (oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  for (;;) {
    if (!exclusive) {
      int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return attach(fd);
      if (errno != ENOENT || !(oflag & O_CREAT)) return failed(errno);
    }
    if (value > SEM_VALUE_MAX) return failed(EINVAL);
    int fd = create(path, mode, value);
    if (fd >= 0) return attach(fd);
    // Made by another process meanwhile: open that one.
    if (errno != EEXIST || exclusive) return failed(errno);
  }
}

LOOMKIT_EXPORT int sem_close(sem_t* sem) noexcept {
  for (Opened** p = &opened; *p; p = &(*p)->next) {
    Opened* o = *p;
    if (&o->file->sem != sem) continue;
    if (--o->opens == 0) {
      *p = o->next;
      munmap(o->file, sizeof(SemaphoreFile));
      std::free(o);
    }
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
    case NameCheck::ok: {
      Path path;
      path_of(name, path);
      if (unlink(path) == 0) return 0;
      error = errno == EPERM ? EACCES : errno;  // as the host reports it
    }
  }
  errno = error;
  return -1;
}

}  // extern "C"
