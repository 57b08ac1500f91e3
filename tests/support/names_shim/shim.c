/* Preloaded into a program under test to make the folder named by
 * OLVANE_SHIM_NAMES_UNDER behave as FAT, exFAT and NTFS (ntfs-3g with
 * windows_names) do: a name made below it (a file created, a folder made, the
 * target of a rename, link or symlink) whose last component holds one of
 * \ : * ? " < > | or a control character, or ends in a dot or a space, fails
 * with EINVAL. Names are looked at as given; "." and ".." are not resolved. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* Whether the last component of path (trailing slashes left out) is refused. */
static int badLeaf(const char* path) {
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    if (end == start) return 0;
    const char* leaf = path + start;
    const size_t len = end - start;
    if ((len == 1 && leaf[0] == '.') || (len == 2 && leaf[0] == '.' && leaf[1] == '.')) return 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)leaf[i];
        if (c < 0x20 || c == 0x7F || strchr("\\:*?\"<>|", c)) return 1;
    }
    return leaf[len - 1] == '.' || leaf[len - 1] == ' ';
}

/* Whether path, taken relative to dirFd, lies below the refusing folder. */
static int below(int dirFd, const char* path) {
    const char* root = getenv("OLVANE_SHIM_NAMES_UNDER");
    if (!root || !*root || !path) return 0;
    char full[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirFd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            if (n <= 0) return 0;
            base[n] = '\0';
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    const size_t rootLen = strlen(root);
    return strncmp(full, root, rootLen) == 0 && full[rootLen] == '/';
}

static int refused(int dirFd, const char* path) {
    if (!below(dirFd, path) || !badLeaf(path)) return 0;
    errno = EINVAL;
    return 1;
}

static mode_t modeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(AT_FDCWD, path)) return -1;
    return REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(AT_FDCWD, path)) return -1;
    return REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(dirFd, path)) return -1;
    return REAL("openat", int (*)(int, const char*, int, ...))(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(dirFd, path)) return -1;
    return REAL("openat64", int (*)(int, const char*, int, ...))(dirFd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    if (refused(AT_FDCWD, path)) return -1;
    return REAL("creat", int (*)(const char*, mode_t))(path, mode);
}

/* Any mode but plain reading may create the file. */
static int creates(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a')); }

FILE* fopen(const char* path, const char* mode) {
    if (creates(mode) && refused(AT_FDCWD, path)) return NULL;
    return REAL("fopen", FILE* (*)(const char*, const char*))(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (creates(mode) && refused(AT_FDCWD, path)) return NULL;
    return REAL("fopen64", FILE* (*)(const char*, const char*))(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    if (refused(AT_FDCWD, path)) return -1;
    return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
    if (refused(dirFd, path)) return -1;
    return REAL("mkdirat", int (*)(int, const char*, mode_t))(dirFd, path, mode);
}

int rename(const char* from, const char* to) {
    if (refused(AT_FDCWD, to)) return -1;
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (refused(toDir, to)) return -1;
    return REAL("renameat", int (*)(int, const char*, int, const char*))(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (refused(toDir, to)) return -1;
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromDir, from, toDir, to,
                                                                                      flags);
}

int link(const char* from, const char* to) {
    if (refused(AT_FDCWD, to)) return -1;
    return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    if (refused(toDir, to)) return -1;
    return REAL("linkat", int (*)(int, const char*, int, const char*, int))(fromDir, from, toDir, to, flags);
}

int symlink(const char* target, const char* path) {
    if (refused(AT_FDCWD, path)) return -1;
    return REAL("symlink", int (*)(const char*, const char*))(target, path);
}

int symlinkat(const char* target, int dirFd, const char* path) {
    if (refused(dirFd, path)) return -1;
    return REAL("symlinkat", int (*)(const char*, int, const char*))(target, dirFd, path);
}
