/* Preloaded (LD_PRELOAD) by the tests: makes the N-th allocation after
 * fail_allocation_after(N) fail, as when memory runs short. */
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);

static atomic_long countdown; /* 0: disarmed */
static atomic_long seen;      /* allocations since the last arming */

void fail_allocation_after(long n) {
    atomic_store(&seen, 0);
    atomic_store(&countdown, n);
}

long allocations_seen(void) { return atomic_load(&seen); }

static int failing(void) {
    atomic_fetch_add(&seen, 1);
    long left = atomic_load(&countdown);
    while (left > 0)
        if (atomic_compare_exchange_weak(&countdown, &left, left - 1)) return left == 1;
    return 0;
}

void* malloc(size_t size) {
    if (failing()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (failing()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
    if (failing()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(old, size);
}
