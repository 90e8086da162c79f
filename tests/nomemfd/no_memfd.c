// Preloaded into a process under test (LD_PRELOAD), it makes memfd_create fail as on a system
// without memory files (an old kernel, a sandbox that filters the call), so the fallback that
// such a system gets can be run for real.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/mman.h>

int memfd_create(const char* name, unsigned int flags) {
    (void)name;
    (void)flags;
    errno = ENOSYS;
    return -1;
}
