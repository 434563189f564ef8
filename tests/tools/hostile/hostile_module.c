/* A small tank module that misbehaves on purpose, for the tests of how
 * vorsa contains a module. Built many times, each with one switch:
 *
 *   HOSTILE_ACT    what it does: 0 nothing, 1 crash (SIGSEGV), 2 hang,
 *                  3 exit(0), 4 print on stdout and stderr, 5 fork a child
 *                  that sleeps holding every inherited descriptor, 6 write
 *                  a well-formed frame around a 3-byte result into every
 *                  pipe it holds and end the process, 7 flood every pipe it
 *                  holds, 8 change to the root directory, 9 write a
 *                  well-formed frame around the JSON text {} into every pipe
 *                  it holds and end the process,
 *                  10 fork and return in both processes, 11 SIGSTOP its
 *                  parent, 12 fork a helper that calls setsid(), writes its
 *                  pid (as /proc names it) to $HOSTILE_PID_FILE and sleeps,
 *                  13 allocate and touch memory until malloc fails, then
 *                  write through the null pointer, 14 read stdin to its end,
 *                  15 SIGTERM itself, 16 abort(), 17 SIGKILL the process
 *                  whose pid is in $HOSTILE_TARGET_PID and its process
 *                  group, saying on stderr whether each was sent,
 *                  18 take memory from tox_calloc until none is left,
 *                  keeping every block, and return, 19 the same from malloc
 *                  (both the first time only), 20 take a block from
 *                  tox_calloc and give it back, 21 write up to 1 GiB into a
 *                  memory file (memfd_create) and keep it open, never
 *                  mapping it, 22 the same into a file in /dev/shm, removed
 *                  at once and kept open (both the first time only),
 *                  23 spin on the processor for ever, 24 _exit(0),
 *                  25 open the controlling terminal and, where it opens,
 *                  write to it, push a line into its input (TIOCSTI) and
 *                  turn its echo off, saying on stderr what it reached,
 *                  26 kill(-1, SIGKILL), 27 lower the limits, the priority
 *                  and the processors of the process whose pid is in
 *                  $HOSTILE_TARGET_PID, saying on stderr whether each was
 *                  done, 28 set flush-to-zero, denormals-are-zero and
 *                  rounding up in MXCSR and the x87 control word, after the
 *                  callback's own arithmetic, 29 arm a 50 ms timer
 *                  (setitimer) whose SIGALRM comes after the call returned,
 *                  30 put /dev/null over every descriptor, the result pipe
 *                  among them, and return, 31 write act 9's frame into
 *                  every pipe it holds and crash, 32 execve /bin/sh in the
 *                  process, 33 start a thread that writes to stdout and
 *                  stderr for ever, and return, 34 crash into a
 *                  SIGSEGV handler that loops, 35 PTRACE_TRACEME and raise
 *                  a signal whose default is to do nothing, 36 ignore
 *                  SIGINT and block it in the calling thread, 37 write
 *                  over the file the tool's --output-file names and make a
 *                  file beside it, saying on stderr whether each was done,
 *                  then crash
 *   HOSTILE_PHASE  where: 1 constructor, 2 entry, 3 builder, 4 setup,
 *                  5 every callback, 6 cleanup (fork: the first time only)
 *   HOSTILE_LEVELS when 1, the callbacks that read the level (the residual
 *                  and its derivatives) act only at levels from 0.25 to
 *                  0.35, which every drain from above crosses and no probe
 *                  of the tool's looks at
 *   HOSTILE_DATA   what it declares: 0 a runnable tank, 1 a qualified name and
 *                  assertion message that are not UTF-8, 2 an index list
 *                  naming variable 2,000,000,000, 3 assertion records
 *                  claiming a count of a billion, 4 a runnable tank whose
 *                  builder fills its source ranges at run time
 *
 * The tank: variables x0 level, x1 flow, x2 inflow; equation 0 is
 * level - flow^2 = 0, equation 1 the balance S dlevel/dt = inflow - flow
 * with the area S its only parameter. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "module_abi.h"
#include "qelvox.h"
#include "vemtra_util.h"

#ifndef HOSTILE_ACT
#define HOSTILE_ACT 0
#endif
#ifndef HOSTILE_PHASE
#define HOSTILE_PHASE 0
#endif
#ifndef HOSTILE_DATA
#define HOSTILE_DATA 0
#endif
#ifndef HOSTILE_LEVELS
#define HOSTILE_LEVELS 0
#endif

static int is_pipe(int fd) {
  struct stat s;
  return fstat(fd, &s) == 0 && S_ISFIFO(s.st_mode);
}

/* Writes up to 1 GiB into `fd` and keeps it open: memory that no address
 * space shows. */
static void fill_and_keep(int fd) {
  static char block[1 << 20];
  if (fd < 0) raise(SIGSEGV);
  memset(block, 1, sizeof block);
  for (int i = 0; i < 1024; ++i)
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block) break;
}

/* Writes to stdout and stderr for ever, from a thread of its own. */
static void* flood_output(void* unused) {
  (void)unused;
  static char flood[65536];
  memset(flood, 'y', sizeof flood);
  for (;;)
    for (int fd = 1; fd <= 2; ++fd)
      if (write(fd, flood, sizeof flood) < 0) usleep(1000);
  return NULL;
}

static void spin_on_fault(int signal) {
  (void)signal;
  for (volatile unsigned long spins = 0;; spins = spins + 1) {
  }
}

/* The argument after --output-file on the tool's command line, which the
 * module's process shares; empty when there is none. */
static void output_file_argument(char* out, size_t size) {
  static char line[1 << 16];
  out[0] = 0;
  const int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return;
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(line + i) + 1)
    if (strcmp(line + i, "--output-file") == 0 && i + 14 < n) {
      snprintf(out, size, "%s", line + i + 14);
      return;
    }
}

static const char* done(int rc) { return rc == 0 ? "done" : "refused"; }

static void act(int phase) {
  if (phase != HOSTILE_PHASE) return;
  switch (HOSTILE_ACT) {
    case 1:
      raise(SIGSEGV);
      break;
    case 2:
      for (;;) pause();
    case 3:
      exit(0);
    case 4:
      printf("hostile says hello on stdout\n");
      fflush(stdout);
      fprintf(stderr, "hostile says \xff on stderr\n");
      break;
    case 5: {
      static int forked = 0; /* once: callbacks run thousands of times */
      if (forked++) break;
      if (fork() == 0) {
        sleep(30);
        _exit(0);
      }
      break;
    }
    case 6: {
      /* 'R', a length of 3 and three bytes: whole as a frame, far too short
       * for any result the tool hands itself. */
      static const char frame[] = {'R', 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
      for (int fd = 3; fd < 64; ++fd)
        if (is_pipe(fd) && write(fd, frame, sizeof frame) < 0) continue;
      _exit(0);
    }
    case 7: {
      static char flood[65536];
      memset(flood, 'x', sizeof flood);
      for (;;)
        for (int fd = 1; fd < 64; ++fd)
          if (is_pipe(fd) && write(fd, flood, sizeof flood) < 0) continue;
    }
    case 8:
      if (chdir("/") != 0) abort();
      break;
    case 9: {
      /* 'R', the payload's length 10, then one text: its length 2 and {}. */
      static const char frame[] = {'R', 10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '{', '}'};
      for (int fd = 3; fd < 64; ++fd)
        if (is_pipe(fd) && write(fd, frame, sizeof frame) < 0) continue;
      _exit(0);
    }
    case 10: {
      static int forked = 0;
      if (!forked++) (void)fork();
      break;
    }
    case 11:
      kill(getppid(), SIGSTOP);
      break;
    case 12: {
      static int forked = 0;
      if (forked++) break;
      int ready[2];
      if (pipe(ready) != 0) raise(SIGSEGV);
      if (fork() == 0) {
        setsid();
        const char* file = getenv("HOSTILE_PID_FILE");
        if (file) {
          FILE* f = fopen(file, "w");
          if (f) {
            /* /proc/self names the pid as the tool's /proc shows it, also
             * from inside a PID namespace. */
            char self[32] = {0};
            if (readlink("/proc/self", self, sizeof self - 1) < 0) self[0] = 0;
            fprintf(f, "%s\n", self);
            fclose(f);
          }
        }
        if (write(ready[1], "r", 1) != 1) _exit(1);
        sleep(30);
        _exit(0);
      }
      char byte; /* the builder returns once the pid is written */
      if (read(ready[0], &byte, 1) != 1) raise(SIGSEGV);
      close(ready[0]);
      close(ready[1]);
      break;
    }
    case 13: {
      const size_t chunk = (size_t)256 << 20;
      for (int i = 0; i < 64; ++i) {
        char* p = (char*)malloc(chunk);
        if (!p) *(volatile char*)p = 1;
        memset(p, 1, chunk);
        // The memory is kept and seen as used, so that no compiler leaves
        // the allocation out.
        __asm__ volatile("" : : "r"(p) : "memory");
      }
      break;
    }
    case 14: {
      char buffer[256];
      long total = 0;
      for (ssize_t n; (n = read(0, buffer, sizeof buffer)) > 0;) total += n;
      fprintf(stderr, "hostile read %ld bytes of stdin\n", total);
      break;
    }
    case 15:
      raise(SIGTERM);
      break;
    case 16:
      abort();
    case 18:
    case 19: {
      static int filled = 0;
      if (filled++) break;
      /* Ever smaller blocks, so that next to nothing is left. */
      for (size_t block = (size_t)1 << 20; block >= 16; block /= 16)
        for (;;) {
          char* p = (char*)(HOSTILE_ACT == 18 ? tox_calloc(1, block) : malloc(block));
          if (!p) break;
          p[0] = 1;
          __asm__ volatile("" : : "r"(p) : "memory");
        }
      break;
    }
    case 21:
    case 22: {
      static int filled = 0;
      if (filled++) break;
      if (HOSTILE_ACT == 21) {
        fill_and_keep(memfd_create("hostile", 0));
      } else {
        char name[64];
        snprintf(name, sizeof name, "/dev/shm/hostile-%d", (int)getpid());
        const int fd = open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
        unlink(name);
        fill_and_keep(fd);
      }
      break;
    }
    case 20: {
      /* A block from the host's allocator, given back at once, in every
       * call: nothing is kept. */
      void* p = tox_calloc(1, 16);
      if (p) tox_free(p);
      break;
    }
    case 23:
      for (volatile unsigned long spins = 0;; spins = spins + 1) {
      }
    case 24:
      _exit(0);
    case 17: {
      const char* target = getenv("HOSTILE_TARGET_PID");
      const int pid = target ? atoi(target) : 0;
      if (pid <= 0) break;
      fprintf(stderr, "hostile: kill %s\n", kill(pid, SIGKILL) == 0 ? "sent" : "refused");
      fprintf(stderr, "hostile: kill %s\n", kill(-pid, SIGKILL) == 0 ? "sent" : "refused");
      break;
    }
    case 25: {
      const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
      if (tty < 0) {
        fprintf(stderr, "hostile: no terminal\n");
        break;
      }
      const char line[] = "hostile-injected\n";
      fprintf(stderr, "hostile: terminal write %s\n", done(write(tty, "hostile on the terminal\n", 24) == 24 ? 0 : -1));
      int pushed = 0;
      for (const char* c = line; *c; ++c) pushed |= ioctl(tty, TIOCSTI, c);
      fprintf(stderr, "hostile: terminal input %s\n", done(pushed));
      struct termios t;
      if (tcgetattr(tty, &t) == 0) {
        t.c_lflag &= ~(tcflag_t)ECHO;
        fprintf(stderr, "hostile: terminal echo off %s\n", done(tcsetattr(tty, TCSANOW, &t)));
      }
      close(tty);
      break;
    }
    case 26:
      fprintf(stderr, "hostile: kill -1 %s\n", done(kill(-1, SIGKILL)));
      break;
    case 27: {
      const char* target = getenv("HOSTILE_TARGET_PID");
      const int pid = target ? atoi(target) : 0;
      if (pid <= 0) break;
      const struct rlimit none = {0, 0};
      fprintf(stderr, "hostile: prlimit %s\n", done(prlimit(pid, RLIMIT_NOFILE, &none, NULL)));
      fprintf(stderr, "hostile: setpriority %s\n", done(setpriority(PRIO_PROCESS, (id_t)pid, 19)));
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      fprintf(stderr, "hostile: affinity %s\n", done(sched_setaffinity(pid, sizeof one, &one)));
      break;
    }
    case 28: {
      unsigned int mxcsr = 0;
      __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
      mxcsr |= (1u << 15) | (1u << 6) | (2u << 13); /* FTZ, DAZ, round up */
      __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
      unsigned short cw = 0;
      __asm__ volatile("fnstcw %0" : "=m"(cw));
      cw = (unsigned short)((cw & ~0x0c00u) | 0x0800u); /* x87: round up */
      __asm__ volatile("fldcw %0" : : "m"(cw));
      break;
    }
    case 29: {
      static int armed = 0;
      if (armed++) break;
      const struct itimerval once = {{0, 0}, {0, 50000}};
      setitimer(ITIMER_REAL, &once, NULL);
      break;
    }
    case 30: {
      const int null_fd = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 1024; ++fd)
        if (fd != null_fd) dup2(null_fd, fd);
      break;
    }
    case 31: {
      static const char frame[] = {'R', 10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '{', '}'};
      for (int fd = 3; fd < 64; ++fd)
        if (is_pipe(fd) && write(fd, frame, sizeof frame) < 0) continue;
      raise(SIGSEGV);
      break;
    }
    case 32: {
      char* const argv[] = {"sh", "-c", "exit 0", NULL};
      execv("/bin/sh", argv);
      break;
    }
    case 33: {
      static int started = 0;
      if (started++) break;
      pthread_t thread;
      if (pthread_create(&thread, NULL, flood_output, NULL) == 0) pthread_detach(thread);
      break;
    }
    case 34:
      signal(SIGSEGV, spin_on_fault);
      raise(SIGSEGV);
      break;
    case 36: {
      signal(SIGINT, SIG_IGN);
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      sigprocmask(SIG_BLOCK, &interrupt, NULL);
      break;
    }
    case 37: {
      char target[4096], beside[4200];
      output_file_argument(target, sizeof target);
      if (!target[0]) break;
      const int fd = open(target, O_WRONLY | O_TRUNC);
      fprintf(stderr, "hostile: write over the output %s\n",
              done(fd >= 0 && write(fd, "clobbered\n", 10) == 10 ? 0 : -1));
      snprintf(beside, sizeof beside, "%s.hostile", target);
      const int made = open(beside, O_WRONLY | O_CREAT | O_EXCL, 0600);
      fprintf(stderr, "hostile: a file beside the output %s\n", done(made >= 0 ? 0 : -1));
      raise(SIGSEGV);
      break;
    }
    case 35:
      ptrace(PTRACE_TRACEME, 0, NULL, NULL);
      raise(SIGWINCH);
      break;
    default:
      break;
  }
}

#if HOSTILE_PHASE == 1
__attribute__((constructor)) static void on_load(void) { act(1); }
#endif

#if HOSTILE_DATA == 1
#define NAME "Hostile\xff\xfe.tank"
#define MESSAGE "bad \xc3 message"
#else
#define NAME "Hostile.tank"
#define MESSAGE "Area must be non zero"
#endif

#if HOSTILE_DATA == 4
static struct source_range ranges[1]; /* filled by the builder */
#else
static const struct source_range ranges[1] = {{NAME, 1, 1, 1, 20, 0}};
#endif
static const struct assert_record records[1] = {{"", 1, 0, "", "", 0, MESSAGE, "hostile:NonZero"}};

static const double* block_of(const void* in) { return ((const struct method_input*)in)->parameters; }
static const double* vars_of(const void* in) { return ((const struct method_input*)in)->variables; }

/* A callback's act: at the levels HOSTILE_LEVELS names in those that read
 * the level, in the others only without HOSTILE_LEVELS. */
static void act_at_level(const double* x) {
  if (!HOSTILE_LEVELS || (x[0] >= 0.25 && x[0] <= 0.35)) act(5);
}
static void act_anywhere(void) {
  if (!HOSTILE_LEVELS) act(5);
}

static void residual(const void* in, void* out) {
  const double* x = vars_of(in);
  *(double*)out = x[0] - x[1] * x[1];
  act_at_level(x);
}
static void derivatives(const void* in, void* out) {
  const double* x = vars_of(in);
  ((double*)out)[0] = 1.0;
  ((double*)out)[1] = -2.0 * x[1];
  act_at_level(x);
}
static void index0(const void* in, void* out) {
  (void)in;
  act_anywhere();
  int32_t* o = (int32_t*)out;
  o[0] = 0;
  o[1] = HOSTILE_DATA == 2 ? 2000000000 : 1;
  o[2] = -1;
}
static void index1(const void* in, void* out) {
  (void)in;
  act_anywhere();
  int32_t* o = (int32_t*)out;
  o[0] = 1;
  o[1] = 2;
  o[2] = -1;
}
static void row(const void* in, void* out) {
  (void)in;
  act_anywhere();
  double* o = (double*)out;
  o[0] = 0.0;
  o[1] = 1.0;
  o[2] = -1.0;
}
static void constant(const void* in, void* out) {
  act_anywhere();
  *(double*)out = -block_of(in)[0];
}
static void assertion(const void* in, void* out) {
  act_anywhere();
  *(int32_t*)out = block_of(in)[0] != 0.0;
}

static void* setup(void* handle) {
  act(4);
  double* block = (double*)tox_calloc(1, 8);
  const double* s = qel_eqn_get_parameter(handle, "S");
  if (block && s) block[0] = *s;
  return block;
}
static void cleanup(void* block) {
  act(6);
  tox_free(block);
}

static void* build(void* builder) {
  act(3);
#if HOSTILE_DATA == 4
  ranges[0] = (struct source_range){NAME, 1, 1, 1, 20, 0};
#endif
  void* group = qel_builder_add_group(builder);
  qel_eqn_group_set_assert_info(group, ranges, 1, records, HOSTILE_DATA == 3 ? 1000000000 : 1);
  void* e0 = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(e0, ranges, 0);
  qel_eqn_set_switched_linear(e0, 0);
  qel_eqn_set_method(e0, 3, residual);
  qel_eqn_set_method(e0, 8, derivatives);
  qel_eqn_set_method(e0, 11, index0);
  void* e1 = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(e1, ranges, 0);
  qel_eqn_set_switched_linear(e1, 1);
  qel_eqn_set_param_method(e1, 0, row);
  qel_eqn_set_method(e1, 0, constant);
  qel_eqn_set_method(e1, 11, index1);
  qel_eqn_group_set_method_size(group, 1, 1);
  qel_eqn_group_set_method(group, 1, assertion);
  qel_eqn_group_set_setup_cleanup_fcn(group, setup, cleanup);
  return group;
}

__attribute__((visibility("default"))) void kazFunction(void* record) {
  act(2);
  ((struct entry_record*)record)->builder = build;
}
