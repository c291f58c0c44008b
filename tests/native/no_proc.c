/* Preloaded (LD_PRELOAD) by the tests: every open() under /proc fails with
 * ENOENT, as in a chroot or a container without /proc mounted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

typedef int (*open_function)(const char*, int, ...);

static int hidden(const char* path) { return strncmp(path, "/proc/", 6) == 0; }

static int forward(const char* name, const char* path, int flags, va_list modes) {
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    open_function next = (open_function)dlsym(RTLD_NEXT, name);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(modes, mode_t) : 0;
    return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    int fd = forward("open", path, flags, modes);
    va_end(modes);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    int fd = forward("open64", path, flags, modes);
    va_end(modes);
    return fd;
}
