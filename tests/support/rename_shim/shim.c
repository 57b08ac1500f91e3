/* Preloaded into a program under test to make its renames fail as some file
 * systems and faults do:
 *   OLVANE_SHIM_NO_EXCHANGE=1      renameat2 with RENAME_EXCHANGE fails (EINVAL),
 *                                  as on a file system without it;
 *   OLVANE_SHIM_NO_NOREPLACE=1     renameat2 with RENAME_NOREPLACE fails (EINVAL),
 *                                  as on NFS and FUSE file systems;
 *   OLVANE_SHIM_NO_LINK=1          link fails (EPERM), as on a file system
 *                                  without hard links;
 *   OLVANE_SHIM_FAIL_RENAME=<name> the first plain rename (no exchange) of an
 *                                  entry of that name fails (EIO);
 *   OLVANE_SHIM_KILL_AT_RENAME=<name> a rename of an entry of that name kills
 *                                  the process (SIGKILL) before it happens;
 *   OLVANE_SHIM_EMPTY_RENAMED=1    a folder renamed arrives without its files,
 *                                  as on FAT through some FUSE drivers. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static int isSet(const char* name) {
    const char* v = getenv(name);
    return v && *v == '1';
}

static int failed = 0;

static int failsFrom(const char* path) {
    const char* name = getenv("OLVANE_SHIM_FAIL_RENAME");
    if (failed || !name || !*name || !path) return 0;
    const char* slash = strrchr(path, '/');
    failed = strcmp(slash ? slash + 1 : path, name) == 0;
    return failed;
}

/* Kills the process when from names the entry OLVANE_SHIM_KILL_AT_RENAME names. */
static void killAt(const char* from) {
    const char* name = getenv("OLVANE_SHIM_KILL_AT_RENAME");
    if (!name || !*name || !from) return;
    const char* slash = strrchr(from, '/');
    if (strcmp(slash ? slash + 1 : from, name) == 0) raise(SIGKILL);
}

/* After a rename done: the files of a folder that arrived at dirFd/to go. */
static int emptied(int rc, int dirFd, const char* to) {
    if (rc != 0 || !isSet("OLVANE_SHIM_EMPTY_RENAMED")) return rc;
    const int fd = openat(dirFd, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return rc;  /* a file */
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return rc;
    }
    for (struct dirent* e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(fd, e->d_name, 0);
    closedir(d);
    return rc;
}

int rename(const char* from, const char* to) {
    killAt(from);
    if (failsFrom(from)) {
        errno = EIO;
        return -1;
    }
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return emptied(real(from, to), AT_FDCWD, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    killAt(from);
    const char* noExchange = getenv("OLVANE_SHIM_NO_EXCHANGE");
    if ((flags & RENAME_EXCHANGE) && noExchange && *noExchange == '1') {
        errno = EINVAL;
        return -1;
    }
    if ((flags & RENAME_NOREPLACE) && isSet("OLVANE_SHIM_NO_NOREPLACE")) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & RENAME_EXCHANGE) && failsFrom(from)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return emptied(real(fromDir, from, toDir, to, flags), toDir, to);
}

int link(const char* from, const char* to) {
    if (isSet("OLVANE_SHIM_NO_LINK")) {
        errno = EPERM;
        return -1;
    }
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}
