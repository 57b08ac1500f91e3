/* Preloaded into a road run in a process of its own to stop it dead at one
 * of its file-system steps: once the road calls olvane_crash_arm(), every
 * call that changes the disk (an open for writing or creating, mkdir,
 * rename, link, symlink, unlink, rmdir, remove, truncate, fsync) is a step,
 * and the process kills itself (SIGKILL) just before step
 * OLVANE_CRASH_AT=<n> is made. Without the variable the steps are only
 * counted: OLVANE_CRASH_COUNT=<file> then gets their number at exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int armed = 0;
static long steps = 0;
static long killAt = -1;

static void writeCount(void) {
    const char* file = getenv("OLVANE_CRASH_COUNT");
    if (!file || !*file) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld\n", __atomic_load_n(&steps, __ATOMIC_SEQ_CST));
    int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = realOpen(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) < 0) {}
    close(fd);
}

void olvane_crash_arm(void) {
    const char* at = getenv("OLVANE_CRASH_AT");
    killAt = at && *at ? atol(at) : -1;
    __atomic_store_n(&steps, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
    atexit(writeCount);
}

static void step(void) {
    if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return;
    const long n = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    if (n == killAt) kill(getpid(), SIGKILL);
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

#define REAL(fn) __typeof__(&fn) real = (__typeof__(&fn))dlsym(RTLD_NEXT, #fn)

#define OPEN_LIKE(fn)                                                             \
    int fn(const char* path, int flags, ...) {                                    \
        mode_t mode = 0;                                                          \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
            va_list ap;                                                           \
            va_start(ap, flags);                                                  \
            mode = va_arg(ap, mode_t);                                            \
            va_end(ap);                                                           \
        }                                                                         \
        if (writes(flags)) step();                                                \
        REAL(fn);                                \
        return real(path, flags, mode);                                           \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(fn)                                                           \
    int fn(int dir, const char* path, int flags, ...) {                           \
        mode_t mode = 0;                                                          \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
            va_list ap;                                                           \
            va_start(ap, flags);                                                  \
            mode = va_arg(ap, mode_t);                                            \
            va_end(ap);                                                           \
        }                                                                         \
        if (writes(flags)) step();                                                \
        REAL(fn);                           \
        return real(dir, path, flags, mode);                                      \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int creat(const char* path, mode_t mode) {
    step();
    REAL(creat);
    return real(path, mode);
}

#define FOPEN_LIKE(fn)                                                            \
    FILE* fn(const char* path, const char* mode) {                                \
        if (mode && strpbrk(mode, "wa+")) step();                                 \
        REAL(fn);                           \
        return real(path, mode);                                                  \
    }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

#define PATH1(fn)                                                                 \
    int fn(const char* path) {                                                    \
        step();                                                                   \
        REAL(fn);                                          \
        return real(path);                                                        \
    }
PATH1(unlink)
PATH1(rmdir)
PATH1(remove)

#define PATH2(fn)                                                                 \
    int fn(const char* a, const char* b) {                                        \
        step();                                                                   \
        REAL(fn);                             \
        return real(a, b);                                                        \
    }
PATH2(rename)
PATH2(link)
PATH2(symlink)

int mkdir(const char* path, mode_t mode) {
    step();
    REAL(mkdir);
    return real(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
    step();
    REAL(mkdirat);
    return real(dir, path, mode);
}

int unlinkat(int dir, const char* path, int flags) {
    step();
    REAL(unlinkat);
    return real(dir, path, flags);
}

int renameat(int a, const char* from, int b, const char* to) {
    step();
    REAL(renameat);
    return real(a, from, b, to);
}

int renameat2(int a, const char* from, int b, const char* to, unsigned int flags) {
    step();
    REAL(renameat2);
    return real(a, from, b, to, flags);
}

int linkat(int a, const char* from, int b, const char* to, int flags) {
    step();
    REAL(linkat);
    return real(a, from, b, to, flags);
}

int symlinkat(const char* target, int dir, const char* path) {
    step();
    REAL(symlinkat);
    return real(target, dir, path);
}

#define FD1(fn)                                                                   \
    int fn(int fd) {                                                              \
        step();                                                                   \
        REAL(fn);                                                  \
        return real(fd);                                                          \
    }
FD1(fsync)
FD1(fdatasync)

int ftruncate(int fd, off_t length) {
    step();
    REAL(ftruncate);
    return real(fd, length);
}
