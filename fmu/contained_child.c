/* vorsa_fmu_child: the process a contained FMU runs its module in
 * (contained_fmu.h). It loads the model binary beside it and hands its
 * arguments to vorsa_fmu_serve() there.
 *
 * It has its own entry point rather than the C library's start files: those
 * call __libc_start_main at the version of the C library it is built on,
 * newer than the floor every file of an FMU keeps (glibc_floor.c), where this
 * one calls it at its first version, which every C library since has. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

int vorsa_child_main(int argc, char** argv, char** envp);

int vorsa_child_main(int argc, char** argv, char** envp) {
  (void)envp;
  /* Started through the dynamic loader (an importer may unpack the archive
   * without the files' modes): argv[0] is this program's path. */
  char path[PATH_MAX];
  if (argc < 1 || !argv[0] || strlen(argv[0]) + 64 > sizeof path) return 120;
  strcpy(path, argv[0]);
  char* slash = strrchr(path, '/');
  if (!slash) return 120;
  strcpy(slash + 1, VORSA_FMU_MODEL_BINARY);
  void* model = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!model) {
    fprintf(stderr, "vorsa_fmu_child: cannot load %s: %s\n", path, dlerror());
    return 120;
  }
  int (*serve)(int, char**) = (int (*)(int, char**))dlsym(model, "vorsa_fmu_serve");
  if (!serve) {
    fprintf(stderr, "vorsa_fmu_child: %s has no vorsa_fmu_serve\n", path);
    return 120;
  }
  return serve(argc, argv);
}

/* What the start files would define: the handle atexit() registers this
 * program's functions under (a sanitizer's runtime calls it). */
__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;

__asm__(".symver vorsa_old_libc_start_main, __libc_start_main@GLIBC_2.2.5");
int vorsa_old_libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                              void (*fini)(void), void (*rtld_fini)(void), void* stack_end);

/* The entry point the kernel jumps to, as the System V ABI sets the stack up:
 * argc, then argv; %rdx holds the dynamic linker's finaliser. */
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rdx, %r9\n"
    "  popq %rsi\n"
    "  movq %rsp, %rdx\n"
    "  andq $-16, %rsp\n"
    "  pushq %rax\n"
    "  pushq %rsp\n"
    "  xorl %r8d, %r8d\n"
    "  xorl %ecx, %ecx\n"
    "  leaq vorsa_child_main(%rip), %rdi\n"
    "  call vorsa_old_libc_start_main@PLT\n"
    "  hlt\n"
    ".size _start, . - _start\n");
