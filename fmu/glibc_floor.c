/* Linked into every ELF file an FMU carries, so that none of them needs a C
 * library newer than the modules' own floor (GLIBC_2.29).
 *
 * The functions below are the ones this code and the static C++ runtime
 * call whose default version moved past that floor (the dl and pthread
 * functions moved into libc.so.6 at 2.34, stat and fstat became functions at
 * 2.33, ...), and the few that came after it (mallinfo2, sigabbrev_np,
 * pthread_cond_clockwait), written here over older ones. Each is defined here, hidden, over the oldest version of the
 * same function, so that the references bind here at link time and the file
 * asks the C library for the old version only. On a C library older than
 * 2.34 the old versions live in libdl.so.2 and libpthread.so.0, which the
 * files therefore name as needed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#define VORSA_HIDDEN __attribute__((visibility("hidden")))
#define VORSA_OLD(name, version) __asm__(".symver vorsa_old_" #name ", " #name "@" version)

VORSA_OLD(dlopen, "GLIBC_2.2.5");
VORSA_OLD(dlmopen, "GLIBC_2.3.4");
VORSA_OLD(dlsym, "GLIBC_2.2.5");
VORSA_OLD(dladdr, "GLIBC_2.2.5");
VORSA_OLD(dlerror, "GLIBC_2.2.5");
VORSA_OLD(dlclose, "GLIBC_2.2.5");
VORSA_OLD(pthread_once, "GLIBC_2.2.5");
VORSA_OLD(pthread_key_create, "GLIBC_2.2.5");
VORSA_OLD(pthread_key_delete, "GLIBC_2.2.5");
VORSA_OLD(pthread_getspecific, "GLIBC_2.2.5");
VORSA_OLD(pthread_setspecific, "GLIBC_2.2.5");
VORSA_OLD(pthread_join, "GLIBC_2.2.5");
VORSA_OLD(pthread_detach, "GLIBC_2.2.5");
VORSA_OLD(pthread_create, "GLIBC_2.2.5");
VORSA_OLD(pthread_sigmask, "GLIBC_2.2.5");
VORSA_OLD(pthread_rwlock_rdlock, "GLIBC_2.2.5");
VORSA_OLD(pthread_rwlock_wrlock, "GLIBC_2.2.5");
VORSA_OLD(pthread_rwlock_unlock, "GLIBC_2.2.5");
VORSA_OLD(pthread_cond_timedwait, "GLIBC_2.3.2");
VORSA_OLD(mallinfo, "GLIBC_2.2.5");
VORSA_OLD(__xstat, "GLIBC_2.2.5");
VORSA_OLD(__fxstat, "GLIBC_2.2.5");
VORSA_OLD(__lxstat, "GLIBC_2.2.5");
VORSA_OLD(__fxstatat, "GLIBC_2.4");
VORSA_OLD(__xstat64, "GLIBC_2.2.5");
VORSA_OLD(__fxstat64, "GLIBC_2.2.5");
VORSA_OLD(__lxstat64, "GLIBC_2.2.5");
VORSA_OLD(__fxstatat64, "GLIBC_2.4");

void* vorsa_old_dlopen(const char*, int);
void* vorsa_old_dlmopen(Lmid_t, const char*, int);
void* vorsa_old_dlsym(void*, const char*);
int vorsa_old_dladdr(const void*, Dl_info*);
char* vorsa_old_dlerror(void);
int vorsa_old_dlclose(void*);
int vorsa_old_pthread_once(pthread_once_t*, void (*)(void));
int vorsa_old_pthread_key_create(pthread_key_t*, void (*)(void*));
int vorsa_old_pthread_key_delete(pthread_key_t);
void* vorsa_old_pthread_getspecific(pthread_key_t);
int vorsa_old_pthread_setspecific(pthread_key_t, const void*);
int vorsa_old_pthread_join(pthread_t, void**);
int vorsa_old_pthread_detach(pthread_t);
int vorsa_old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int vorsa_old_pthread_sigmask(int, const sigset_t*, sigset_t*);
int vorsa_old_pthread_rwlock_rdlock(pthread_rwlock_t*);
int vorsa_old_pthread_rwlock_wrlock(pthread_rwlock_t*);
int vorsa_old_pthread_rwlock_unlock(pthread_rwlock_t*);
int vorsa_old_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
struct mallinfo vorsa_old_mallinfo(void);
int vorsa_old___xstat(int, const char*, struct stat*);
int vorsa_old___fxstat(int, int, struct stat*);
int vorsa_old___lxstat(int, const char*, struct stat*);
int vorsa_old___fxstatat(int, int, const char*, struct stat*, int);
int vorsa_old___xstat64(int, const char*, struct stat64*);
int vorsa_old___fxstat64(int, int, struct stat64*);
int vorsa_old___lxstat64(int, const char*, struct stat64*);
int vorsa_old___fxstatat64(int, int, const char*, struct stat64*, int);

VORSA_HIDDEN void* dlopen(const char* file, int mode) { return vorsa_old_dlopen(file, mode); }
VORSA_HIDDEN void* dlmopen(Lmid_t ns, const char* file, int mode) { return vorsa_old_dlmopen(ns, file, mode); }
VORSA_HIDDEN void* dlsym(void* handle, const char* name) { return vorsa_old_dlsym(handle, name); }
VORSA_HIDDEN int dladdr(const void* address, Dl_info* info) { return vorsa_old_dladdr(address, info); }
VORSA_HIDDEN char* dlerror(void) { return vorsa_old_dlerror(); }
VORSA_HIDDEN int dlclose(void* handle) { return vorsa_old_dlclose(handle); }

VORSA_HIDDEN int pthread_once(pthread_once_t* once, void (*run)(void)) { return vorsa_old_pthread_once(once, run); }
VORSA_HIDDEN int pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return vorsa_old_pthread_key_create(key, destroy);
}
VORSA_HIDDEN int __pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return vorsa_old_pthread_key_create(key, destroy);
}
VORSA_HIDDEN int pthread_key_delete(pthread_key_t key) { return vorsa_old_pthread_key_delete(key); }
VORSA_HIDDEN void* pthread_getspecific(pthread_key_t key) { return vorsa_old_pthread_getspecific(key); }
/* The C library declares that the value is not read through: it is only kept. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
VORSA_HIDDEN int pthread_setspecific(pthread_key_t key, const void* value) {
  return vorsa_old_pthread_setspecific(key, value);
}
#pragma GCC diagnostic pop
VORSA_HIDDEN int pthread_join(pthread_t thread, void** result) { return vorsa_old_pthread_join(thread, result); }
VORSA_HIDDEN int pthread_detach(pthread_t thread) { return vorsa_old_pthread_detach(thread); }
VORSA_HIDDEN int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                                void* argument) {
  return vorsa_old_pthread_create(thread, attributes, run, argument);
}
VORSA_HIDDEN int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return vorsa_old_pthread_sigmask(how, set, old);
}
VORSA_HIDDEN int pthread_rwlock_rdlock(pthread_rwlock_t* lock) { return vorsa_old_pthread_rwlock_rdlock(lock); }
VORSA_HIDDEN int pthread_rwlock_wrlock(pthread_rwlock_t* lock) { return vorsa_old_pthread_rwlock_wrlock(lock); }
VORSA_HIDDEN int pthread_rwlock_unlock(pthread_rwlock_t* lock) { return vorsa_old_pthread_rwlock_unlock(lock); }

/* A wait until a time of the clock given (2.30): the condition variables
 * here keep the realtime clock, so a deadline of another clock is moved onto
 * it from both clocks' present readings. */
VORSA_HIDDEN int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                        const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return vorsa_old_pthread_cond_timedwait(cond, mutex, deadline);
  struct timespec now, real;
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) return EINVAL;
  long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (ns < 0) ns = 0;
  ns += real.tv_nsec;
  struct timespec at = {real.tv_sec + (time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  return vorsa_old_pthread_cond_timedwait(cond, mutex, &at);
}

/* The bytes malloc holds (2.33), from the counts of mallinfo, which are int:
 * read as unsigned they are right up to 4 GiB in each. */
VORSA_HIDDEN struct mallinfo2 mallinfo2(void) {
  const struct mallinfo m = vorsa_old_mallinfo();
  struct mallinfo2 wide = {(unsigned)m.arena,    (unsigned)m.ordblks, (unsigned)m.smblks,  (unsigned)m.hblks,
                           (unsigned)m.hblkhd,   (unsigned)m.usmblks, (unsigned)m.fsmblks, (unsigned)m.uordblks,
                           (unsigned)m.fordblks, (unsigned)m.keepcost};
  return wide;
}

/* A signal's abbreviation (2.32), as the C library names them on x86-64
 * Linux; none for a real-time signal or one out of range. */
VORSA_HIDDEN const char* sigabbrev_np(int signal) {
  static const char* const names[] = {NULL,     "HUP",  "INT",    "QUIT", "ILL",   "TRAP", "ABRT", "BUS",
                                      "FPE",    "KILL", "USR1",   "SEGV", "USR2",  "PIPE", "ALRM", "TERM",
                                      "STKFLT", "CHLD", "CONT",   "STOP", "TSTP",  "TTIN", "TTOU", "URG",
                                      "XCPU",   "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR",  "SYS"};
  return signal > 0 && signal < (int)(sizeof names / sizeof names[0]) ? names[signal] : NULL;
}

/* 1 is the version of struct stat these functions fill on x86-64. */
VORSA_HIDDEN int stat(const char* path, struct stat* buffer) { return vorsa_old___xstat(1, path, buffer); }
VORSA_HIDDEN int fstat(int fd, struct stat* buffer) { return vorsa_old___fxstat(1, fd, buffer); }
VORSA_HIDDEN int lstat(const char* path, struct stat* buffer) { return vorsa_old___lxstat(1, path, buffer); }
VORSA_HIDDEN int fstatat(int dirfd, const char* path, struct stat* buffer, int flags) {
  return vorsa_old___fxstatat(1, dirfd, path, buffer, flags);
}
VORSA_HIDDEN int stat64(const char* path, struct stat64* buffer) { return vorsa_old___xstat64(1, path, buffer); }
VORSA_HIDDEN int fstat64(int fd, struct stat64* buffer) { return vorsa_old___fxstat64(1, fd, buffer); }
VORSA_HIDDEN int lstat64(const char* path, struct stat64* buffer) { return vorsa_old___lxstat64(1, path, buffer); }
VORSA_HIDDEN int fstatat64(int dirfd, const char* path, struct stat64* buffer, int flags) {
  return vorsa_old___fxstatat64(1, dirfd, path, buffer, flags);
}

/* The C++ runtime skips its atomic reference counts when this says the
 * process has one thread; 0 keeps them always, which is right everywhere. */
VORSA_HIDDEN char __libc_single_threaded = 0;

VORSA_HIDDEN uint32_t arc4random(void) {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value)
    if (errno != EINTR) break;
  return value;
}

/* The unwinder of the static C++ runtime finds a frame's unwind table
 * through _dl_find_object (2.35); here the same answer comes from
 * dl_iterate_phdr, which every C library has. */
struct vorsa_find {
  uintptr_t pc;
  struct dl_find_object* result;
  int found;
};

static int vorsa_find_one(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct vorsa_find* find = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  const void* eh_frame = NULL;
  int inside = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* p = &info->dlpi_phdr[i];
    const uintptr_t begin = info->dlpi_addr + p->p_vaddr;
    if (p->p_type == PT_LOAD) {
      if (begin < start) start = begin;
      if (begin + p->p_memsz > end) end = begin + p->p_memsz;
      if (find->pc >= begin && find->pc < begin + p->p_memsz) inside = 1;
    } else if (p->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (const void*)begin;
    }
  }
  if (!inside) return 0;
  memset(find->result, 0, sizeof *find->result);
  find->result->dlfo_map_start = (void*)start;
  find->result->dlfo_map_end = (void*)end;
  find->result->dlfo_eh_frame = (void*)eh_frame;
  find->found = 1;
  return 1;
}

VORSA_HIDDEN int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct vorsa_find find = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(vorsa_find_one, &find);
  return find.found ? 0 : -1;
}
