/* Preloaded into a road run in a process of its own to stop it dead at one
 * of its file-system steps: once the road calls olvane_crash_arm(), every
 * call that changes the disk (an open for writing or creating, mkdir,
 * rename, link, symlink, unlink, rmdir, remove, truncate, fsync, syncfs) is
 * a step, and the process kills itself (SIGKILL) just before step
 * OLVANE_CRASH_AT=<n> is made. Without the variable the steps are only
 * counted: OLVANE_CRASH_COUNT=<file> then gets their number at exit.
 *
 * OLVANE_CRASH_TRACE=<file> also records, one line per call that went
 * through, what a power cut model needs (paths absolute, inodes decimal):
 *   W <ino> <path>          a file opened for writing (its data now unflushed)
 *   F <ino>                 fsync/fdatasync of a file or folder
 *   S                       syncfs or sync: everything flushed
 *   R <d|f> <ino> <parent ino> <keep> <from>\t<to>
 *                           a rename of a folder or file (its inode); the
 *                           parent folder's inode of <to>; <keep> is the number
 *                           of the hard link "<trace>.keep/<keep>" kept of the
 *                           file it replaced, or -
 *   U <d|f> <parent ino> <keep> <path>
 *                           a removal (unlink, rmdir); <keep> as for a rename
 * The trace is appended with one write per line, so a kill keeps it whole. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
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
static int traceFd = -1;
static long keeps = 0;

static int (*realOpenFn(void))(const char*, int, ...) {
    return (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
}

static void traceLine(const char* text) {
    if (traceFd < 0 || !__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return;
    if (write(traceFd, text, strlen(text)) < 0) {}
}

/* dir/path made absolute: the folder of a descriptor through /proc. */
static void absolutePath(int dir, const char* path, char* out, size_t size) {
    if (!path) { out[0] = 0; return; }
    if (path[0] == '/') { snprintf(out, size, "%s", path); return; }
    char base[4096];
    ssize_t n = -1;
    if (dir == AT_FDCWD) {
        if (getcwd(base, sizeof base)) n = (ssize_t)strlen(base);
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        n = readlink(link, base, sizeof base - 1);
    }
    if (n < 0) n = 0;
    base[n] = 0;
    snprintf(out, size, "%s/%s", base, path);
}

static void traceWrite(int fd, int dir, const char* path) {
    if (traceFd < 0 || fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char abs[4096], line[4300];
    absolutePath(dir, path, abs, sizeof abs);
    snprintf(line, sizeof line, "W %llu %s\n", (unsigned long long)st.st_ino, abs);
    traceLine(line);
}

static void traceFlush(int fd) {
    if (traceFd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    char line[64];
    snprintf(line, sizeof line, "F %llu\n", (unsigned long long)st.st_ino);
    traceLine(line);
}

/* Before a rename or a removal: a hard link of the regular file it would replace or remove. */
static long keepReplaced(int dir, const char* to) {
    if (traceFd < 0 || !__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return -1;
    char abs[4096];
    absolutePath(dir, to, abs, sizeof abs);
    struct stat st;
    if (lstat(abs, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const char* trace = getenv("OLVANE_CRASH_TRACE");
    const long n = __atomic_add_fetch(&keeps, 1, __ATOMIC_SEQ_CST);
    char keep[4200];
    snprintf(keep, sizeof keep, "%s.keep/%ld", trace, n);
    int (*realLink)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return realLink(abs, keep) == 0 ? n : -1;
}

/* A removal of an empty folder, when tracing: moved aside to "<trace>.keep/<n>"
 * instead, so that a cut can put the same folder (its inode) back. */
static int removeFolderKept(int dir, const char* path, long* keep) {
    *keep = -1;
    if (traceFd < 0 || !__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return -2;
    const int fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -2;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -2;
    }
    int empty = 1;
    for (struct dirent* e; empty && (e = readdir(d));)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = 0;
    closedir(d);
    if (!empty) return -2;
    const char* trace = getenv("OLVANE_CRASH_TRACE");
    const long n = __atomic_add_fetch(&keeps, 1, __ATOMIC_SEQ_CST);
    char kept[4200];
    snprintf(kept, sizeof kept, "%s.keep/%ld", trace, n);
    int (*realRenameat)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    if (realRenameat(dir, path, AT_FDCWD, kept) != 0) return -2;
    *keep = n;
    return 0;
}

static void traceRename(int fromDir, const char* from, int toDir, const char* to, long keep) {
    if (traceFd < 0) return;
    char a[4096], b[4096], parent[4096], line[8400];
    absolutePath(fromDir, from, a, sizeof a);
    absolutePath(toDir, to, b, sizeof b);
    snprintf(parent, sizeof parent, "%s", b);
    char* slash = strrchr(parent, '/');
    if (slash && slash != parent) *slash = 0;
    struct stat st, pst;
    const int there = lstat(b, &st) == 0;
    const int isDir = there && S_ISDIR(st.st_mode);
    const unsigned long long ino = there ? (unsigned long long)st.st_ino : 0;
    unsigned long long pino = stat(parent, &pst) == 0 ? (unsigned long long)pst.st_ino : 0;
    char keepText[32];
    if (keep >= 0) snprintf(keepText, sizeof keepText, "%ld", keep);
    else snprintf(keepText, sizeof keepText, "-");
    snprintf(line, sizeof line, "R %c %llu %llu %s %s\t%s\n", isDir ? 'd' : 'f', ino, pino, keepText, a, b);
    traceLine(line);
}

static void writeCount(void) {
    const char* file = getenv("OLVANE_CRASH_COUNT");
    if (!file || !*file) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld\n", __atomic_load_n(&steps, __ATOMIC_SEQ_CST));
    const int fd = realOpenFn()(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) < 0) {}
    close(fd);
}

void olvane_crash_arm(void) {
    const char* at = getenv("OLVANE_CRASH_AT");
    killAt = at && *at ? atol(at) : -1;
    __atomic_store_n(&steps, 0, __ATOMIC_SEQ_CST);
    const char* trace = getenv("OLVANE_CRASH_TRACE");
    if (trace && *trace) traceFd = realOpenFn()(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
    atexit(writeCount);
}

/* Calls between their step and the end of their trace line. */
static long inflight = 0;

/* Before a call that changes the disk. The call and its trace line are one:
 * the thread that reaches step OLVANE_CRASH_AT waits for the calls in flight
 * to be traced before it kills, and a call past that step never starts, so
 * the trace holds every change the process made. Whether the call holds a
 * place in flight, which STEP gives back when the wrapper returns. */
static int step(int changes) {
    if (!changes || !__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) return 0;
    __atomic_add_fetch(&inflight, 1, __ATOMIC_SEQ_CST);
    const long n = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    if (killAt > 0 && n >= killAt) {
        __atomic_sub_fetch(&inflight, 1, __ATOMIC_SEQ_CST);
        if (n == killAt) {
            while (__atomic_load_n(&inflight, __ATOMIC_SEQ_CST) > 0) sched_yield();
            kill(getpid(), SIGKILL);
        }
        for (;;) pause();
    }
    return 1;
}

static void stepDone(const int* held) {
    if (*held) __atomic_sub_fetch(&inflight, 1, __ATOMIC_SEQ_CST);
}

#define STEP(changes) const int stepHeld __attribute__((cleanup(stepDone))) = step(changes)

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
        STEP(writes(flags));                                                      \
        REAL(fn);                                                                 \
        const int fd = real(path, flags, mode);                                   \
        if (writes(flags)) traceWrite(fd, AT_FDCWD, path);                        \
        return fd;                                                                \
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
        STEP(writes(flags));                                                      \
        REAL(fn);                                                                 \
        const int fd = real(dir, path, flags, mode);                              \
        if (writes(flags)) traceWrite(fd, dir, path);                             \
        return fd;                                                                \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int creat(const char* path, mode_t mode) {
    STEP(1);
    REAL(creat);
    const int fd = real(path, mode);
    traceWrite(fd, AT_FDCWD, path);
    return fd;
}

#define FOPEN_LIKE(fn)                                                            \
    FILE* fn(const char* path, const char* mode) {                                \
        STEP(mode && strpbrk(mode, "wa+"));                                       \
        REAL(fn);                                                                 \
        FILE* f = real(path, mode);                                               \
        if (f && mode && strpbrk(mode, "wa+")) traceWrite(fileno(f), AT_FDCWD, path); \
        return f;                                                                 \
    }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

static void traceRemoval(int dir, const char* path, int folder, long keep) {
    if (traceFd < 0) return;
    char abs[4096], parent[4096], line[4400];
    absolutePath(dir, path, abs, sizeof abs);
    snprintf(parent, sizeof parent, "%s", abs);
    char* slash = strrchr(parent, '/');
    if (slash && slash != parent) *slash = 0;
    struct stat pst;
    const unsigned long long pino = stat(parent, &pst) == 0 ? (unsigned long long)pst.st_ino : 0;
    char keepText[32];
    if (keep >= 0) snprintf(keepText, sizeof keepText, "%ld", keep);
    else snprintf(keepText, sizeof keepText, "-");
    snprintf(line, sizeof line, "U %c %llu %s %s\n", folder ? 'd' : 'f', pino, keepText, abs);
    traceLine(line);
}

static int isFolderAt(int dir, const char* path) {
    struct stat st;
    return fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int unlink(const char* path) {
    STEP(1);
    REAL(unlink);
    const long keep = keepReplaced(AT_FDCWD, path);
    const int rc = real(path);
    if (rc == 0) traceRemoval(AT_FDCWD, path, 0, keep);
    return rc;
}

int rmdir(const char* path) {
    STEP(1);
    REAL(rmdir);
    long keep = -1;
    int rc = removeFolderKept(AT_FDCWD, path, &keep);
    if (rc == -2) rc = real(path);
    if (rc == 0) traceRemoval(AT_FDCWD, path, 1, keep);
    return rc;
}

int remove(const char* path) {
    STEP(1);
    REAL(remove);
    const int folder = isFolderAt(AT_FDCWD, path);
    long keep = folder ? -1 : keepReplaced(AT_FDCWD, path);
    int rc = folder ? removeFolderKept(AT_FDCWD, path, &keep) : -2;
    if (rc == -2) rc = real(path);
    if (rc == 0) traceRemoval(AT_FDCWD, path, folder, keep);
    return rc;
}

#define PATH2(fn)                                                                 \
    int fn(const char* a, const char* b) {                                        \
        STEP(1);                                                                  \
        REAL(fn);                             \
        return real(a, b);                                                        \
    }
PATH2(link)
PATH2(symlink)

int rename(const char* a, const char* b) {
    STEP(1);
    REAL(rename);
    const long keep = keepReplaced(AT_FDCWD, b);
    const int rc = real(a, b);
    if (rc == 0) traceRename(AT_FDCWD, a, AT_FDCWD, b, keep);
    return rc;
}

int mkdir(const char* path, mode_t mode) {
    STEP(1);
    REAL(mkdir);
    return real(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
    STEP(1);
    REAL(mkdirat);
    return real(dir, path, mode);
}

int unlinkat(int dir, const char* path, int flags) {
    STEP(1);
    REAL(unlinkat);
    const int folder = (flags & AT_REMOVEDIR) != 0;
    long keep = folder ? -1 : keepReplaced(dir, path);
    int rc = folder ? removeFolderKept(dir, path, &keep) : -2;
    if (rc == -2) rc = real(dir, path, flags);
    if (rc == 0) traceRemoval(dir, path, folder, keep);
    return rc;
}

int renameat(int a, const char* from, int b, const char* to) {
    STEP(1);
    REAL(renameat);
    const long keep = keepReplaced(b, to);
    const int rc = real(a, from, b, to);
    if (rc == 0) traceRename(a, from, b, to, keep);
    return rc;
}

int renameat2(int a, const char* from, int b, const char* to, unsigned int flags) {
    STEP(1);
    REAL(renameat2);
    const long keep = (flags & RENAME_NOREPLACE) ? -1 : keepReplaced(b, to);
    const int rc = real(a, from, b, to, flags);
    if (rc == 0) traceRename(a, from, b, to, keep);
    return rc;
}

int linkat(int a, const char* from, int b, const char* to, int flags) {
    STEP(1);
    REAL(linkat);
    return real(a, from, b, to, flags);
}

int symlinkat(const char* target, int dir, const char* path) {
    STEP(1);
    REAL(symlinkat);
    return real(target, dir, path);
}

#define FD1(fn)                                                                   \
    int fn(int fd) {                                                              \
        STEP(1);                                                                  \
        REAL(fn);                                                                 \
        const int rc = real(fd);                                                  \
        if (rc == 0) traceFlush(fd);                                              \
        return rc;                                                                \
    }
FD1(fsync)
FD1(fdatasync)

int syncfs(int fd) {
    STEP(1);
    REAL(syncfs);
    const int rc = real(fd);
    if (rc == 0) traceLine("S\n");
    return rc;
}

void sync(void) {
    STEP(1);
    REAL(sync);
    real();
    traceLine("S\n");
}

int ftruncate(int fd, off_t length) {
    STEP(1);
    REAL(ftruncate);
    return real(fd, length);
}
