/* Preloaded into a program under test to make the folder named by
 * OLVANE_SHIM_NAMES_UNDER behave as FAT, exFAT and NTFS (ntfs-3g with
 * windows_names) do: a name made below it (a file created, a folder made, the
 * target of a rename, link or symlink) whose last component holds one of
 * \ : * ? " < > | or a control character, or ends in a dot or a space, fails
 * with EINVAL, or with the error OLVANE_SHIM_NAMES_ERRNO names ("ENOENT" or
 * "EPERM", as some FUSE drivers answer). Names are looked at as given; "."
 * and ".." are not resolved.
 * More of such drives, each when its variable is 1:
 *   OLVANE_SHIM_FOLD_CASE  blind to letter case: a name made without replacing
 *                          (renameat2 with RENAME_NOREPLACE, link, open with
 *                          O_EXCL) that differs only in ASCII case from an
 *                          entry of its folder fails with EEXIST;
 *   OLVANE_SHIM_FAT_MODES  no modes kept (FAT through FUSE): a file made is
 *                          executable for all who may read it, and chmod,
 *                          fchmod and fchmodat fail with ENOSYS. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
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

static int isSet(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1' && v[1] == '\0';
}

/* path taken relative to dirFd (AT_FDCWD, or a descriptor with no path for a
 * null path), written to full; 0 when it cannot be told. */
static int fullPath(int dirFd, const char* path, char* full, size_t size) {
    if (path && path[0] == '/') {
        snprintf(full, size, "%s", path);
        return 1;
    }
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
    if (path && *path)
        snprintf(full, size, "%s/%s", base, path);
    else
        snprintf(full, size, "%s", base);
    return 1;
}

/* Whether path, taken relative to dirFd, lies below the refusing folder. */
static int below(int dirFd, const char* path) {
    const char* root = getenv("OLVANE_SHIM_NAMES_UNDER");
    if (!root || !*root || !path) return 0;
    char full[PATH_MAX * 2];
    if (!fullPath(dirFd, path, full, sizeof full)) return 0;
    const size_t rootLen = strlen(root);
    return strncmp(full, root, rootLen) == 0 && full[rootLen] == '/';
}

/* Whether the folder of path holds an entry whose name differs from path's
 * last component in letter case alone. */
static int caseClash(int dirFd, const char* path) {
    if (!isSet("OLVANE_SHIM_FOLD_CASE") || !below(dirFd, path)) return 0;
    char full[PATH_MAX * 2];
    if (!fullPath(dirFd, path, full, sizeof full)) return 0;
    char* slash = strrchr(full, '/');
    if (!slash || !slash[1]) return 0;
    const char* leaf = slash + 1;
    *slash = '\0';
    DIR* d = opendir(full[0] ? full : "/");
    if (!d) return 0;
    int clash = 0;
    for (struct dirent* e; !clash && (e = readdir(d));)
        clash = strcasecmp(e->d_name, leaf) == 0 && strcmp(e->d_name, leaf) != 0;
    closedir(d);
    return clash;
}

static int exists(int dirFd, const char* path) {
    if (!caseClash(dirFd, path)) return 0;
    errno = EEXIST;
    return 1;
}

/* A file made below the folder on a drive that keeps no modes. */
static mode_t madeMode(int dirFd, const char* path, mode_t mode) {
    return isSet("OLVANE_SHIM_FAT_MODES") && below(dirFd, path) ? mode | (mode & 0444) >> 2 : mode;
}

static int modesRefused(int dirFd, const char* path) {
    if (!isSet("OLVANE_SHIM_FAT_MODES")) return 0;
    const char* root = getenv("OLVANE_SHIM_NAMES_UNDER");
    char full[PATH_MAX * 2];
    if (!root || !*root || !fullPath(dirFd, path, full, sizeof full)) return 0;
    const size_t rootLen = strlen(root);
    if (strncmp(full, root, rootLen) != 0 || (full[rootLen] != '/' && full[rootLen] != '\0')) return 0;
    errno = ENOSYS;
    return 1;
}

static int refusal(void) {
    const char* v = getenv("OLVANE_SHIM_NAMES_ERRNO");
    if (v && strcmp(v, "ENOENT") == 0) return ENOENT;
    if (v && strcmp(v, "EPERM") == 0) return EPERM;
    return EINVAL;
}

static int refused(int dirFd, const char* path) {
    if (!below(dirFd, path) || !badLeaf(path)) return 0;
    errno = refusal();
    return 1;
}

static mode_t modeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(AT_FDCWD, path)) return -1;
    if ((flags & O_CREAT) && (flags & O_EXCL) && exists(AT_FDCWD, path)) return -1;
    if (flags & O_CREAT) mode = madeMode(AT_FDCWD, path, mode);
    return REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(AT_FDCWD, path)) return -1;
    if ((flags & O_CREAT) && (flags & O_EXCL) && exists(AT_FDCWD, path)) return -1;
    if (flags & O_CREAT) mode = madeMode(AT_FDCWD, path, mode);
    return REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(dirFd, path)) return -1;
    if ((flags & O_CREAT) && (flags & O_EXCL) && exists(dirFd, path)) return -1;
    if (flags & O_CREAT) mode = madeMode(dirFd, path, mode);
    return REAL("openat", int (*)(int, const char*, int, ...))(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if ((flags & O_CREAT) && refused(dirFd, path)) return -1;
    if ((flags & O_CREAT) && (flags & O_EXCL) && exists(dirFd, path)) return -1;
    if (flags & O_CREAT) mode = madeMode(dirFd, path, mode);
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
    if ((flags & RENAME_NOREPLACE) && exists(toDir, to)) return -1;
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromDir, from, toDir, to,
                                                                                      flags);
}

int link(const char* from, const char* to) {
    if (refused(AT_FDCWD, to) || exists(AT_FDCWD, to)) return -1;
    return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    if (refused(toDir, to) || exists(toDir, to)) return -1;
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

int chmod(const char* path, mode_t mode) {
    if (modesRefused(AT_FDCWD, path)) return -1;
    return REAL("chmod", int (*)(const char*, mode_t))(path, mode);
}

int fchmod(int fd, mode_t mode) {
    if (modesRefused(fd, NULL)) return -1;
    return REAL("fchmod", int (*)(int, mode_t))(fd, mode);
}

int fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
    if (modesRefused(dirFd, path)) return -1;
    return REAL("fchmodat", int (*)(int, const char*, mode_t, int))(dirFd, path, mode, flags);
}
