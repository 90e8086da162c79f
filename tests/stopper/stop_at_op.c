// Preloaded into a process under test (LD_PRELOAD), it counts the file operations that change
// something below the folders listed in CV_STOP_PATHS (':'-separated absolute paths): creating,
// truncating, renaming, removing, linking and flushing. With CV_STOP_TRACE each one is written to
// that file as "<n>\t<op>\t<path>\t<second path>\n"; with CV_STOP_AT=<n> the process is killed
// with SIGKILL just before its nth one, as a crash or a kill -9 at that moment would end it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The exported functions take the place of the C library's: they report to step and then make the
// system call themselves. step makes the paths absolute, drops those outside the watched folders,
// numbers the rest, writes the trace line and kills the process if the number is the chosen one.
// The counter is shared by all threads, so a number from one run's trace fits another run only if
// the operations come in the same order. A constructor reads the settings; with no folders stored,
// step returns at once and the calls are just forwarded.
#define MAX_PREFIXES 8

static char g_prefixes[MAX_PREFIXES][PATH_MAX];
static size_t g_prefix_count;
// Numbers start at 1, so -1 matches none and the process is never stopped.
static long g_stop_at = -1;
static int g_trace_fd = -1;
static atomic_long g_count;

__attribute__((constructor)) static void stop_init(void) {
    const char* paths = getenv("CV_STOP_PATHS");
    while (paths && *paths && g_prefix_count < MAX_PREFIXES) {
        const char* end = strchr(paths, ':');
        size_t len = end ? (size_t)(end - paths) : strlen(paths);
        // Empty and overlong pieces are skipped without using a slot: "/a::/b" stores two folders.
        // Folders after the eighth stored one are ignored.
        if (len > 0 && len < PATH_MAX) {
            memcpy(g_prefixes[g_prefix_count], paths, len);
            g_prefixes[g_prefix_count][len] = '\0';
            ++g_prefix_count;
        }
        paths = end ? end + 1 : NULL;
    }
    const char* at = getenv("CV_STOP_AT");
    if (at && *at) g_stop_at = atol(at);
    const char* trace = getenv("CV_STOP_TRACE");
    // The direct call keeps this open out of the wrappers below. O_APPEND puts each write at the
    // file's end, also when several processes share the trace, and O_CLOEXEC keeps the descriptor
    // from programs started by exec.
    if (trace && *trace)
        g_trace_fd =
            (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The absolute form of `path` relative to `dir_fd` (no resolution of "..": the launcher builds
// its paths from the folders it was given).
static void absolute_path(int dir_fd, const char* path, char* out) {
    // An empty result stands for "no path" and is never watched, since stored folders are not
    // empty.
    out[0] = '\0';
    if (!path) return;
    if (path[0] == '/') {
        snprintf(out, PATH_MAX, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if (dir_fd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0) return;
        // readlink does not terminate its result; the byte held back in the size leaves room for
        // this.
        base[n] = '\0';
    }
    int n =
        path[0] == '\0' ? snprintf(out, PATH_MAX, "%s", base) : snprintf(out, PATH_MAX, "%s/%s", base, path);
    if (n < 0 || n >= PATH_MAX) out[0] = '\0';  // too long to be one of ours
}

// The match must end at a path boundary: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". A
// folder therefore has to be listed without a trailing slash.
static int watched(const char* p) {
    for (size_t i = 0; i < g_prefix_count; ++i) {
        size_t len = strlen(g_prefixes[i]);
        if (strncmp(p, g_prefixes[i], len) == 0 && (p[len] == '\0' || p[len] == '/')) return 1;
    }
    return 0;
}

static void step(const char* op, int fd1, const char* p1, int fd2, const char* p2) {
    if (g_prefix_count == 0) return;
    char a[PATH_MAX], b[PATH_MAX];
    absolute_path(fd1, p1, a);
    absolute_path(fd2, p2, b);
    // One watched side is enough, so a rename into or out of a watched folder counts.
    if (!watched(a) && !(b[0] && watched(b))) return;
    long n = atomic_fetch_add(&g_count, 1) + 1;
    if (g_trace_fd >= 0) {
        char line[2 * PATH_MAX + 64];
        // Both paths are shorter than PATH_MAX, so the line fits uncut. It goes out in one write,
        // which keeps lines of different threads from mixing.
        int len = snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\n", n, op, a, b);
        if (len > 0) (void)!syscall(SYS_write, g_trace_fd, line, (size_t)len);
    }
    // The trace line is already written, so the trace includes the operation that the kill
    // prevented.
    if (n == g_stop_at) syscall(SYS_kill, getpid(), SIGKILL);
}

// The empty path makes absolute_path return the descriptor's own path, read from /proc/self/fd.
static void step_fd(const char* op, int fd) {
    step(op, fd, "", AT_FDCWD, NULL);
}

// The operations themselves go straight to the kernel: nothing here needs the C library's
// versions, which spares looking them up while a sanitizer runtime is still starting.
static int sys(long r) {
    // syscall has already set errno and returned -1 on failure, so only the type needs narrowing.
    return (int)r;
}

static int changes(int flags) {
    // Opening with O_CREAT counts even if the file exists. Opens for appending do not count, nor
    // do plain write opens without O_CREAT or O_TRUNC.
    return (flags & (O_CREAT | O_TRUNC)) && !(flags & O_APPEND);
}

static mode_t mode_arg(int flags, va_list ap) {
    // The caller passes a mode only with these flags, and reading an absent argument is undefined.
    // O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared.
    return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

static int open_at(int fd, const char* p, int flags, mode_t m) {
    if (changes(flags)) step("open", fd, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_openat, fd, p, flags, m));
}

int open(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_at(AT_FDCWD, p, flags, m);
}

int open64(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_at(AT_FDCWD, p, flags, m);
}

int openat(int fd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_at(fd, p, flags, m);
}

int openat64(int fd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_at(fd, p, flags, m);
}

int creat(const char* p, mode_t m) {
    return open_at(AT_FDCWD, p, O_CREAT | O_WRONLY | O_TRUNC, m);
}

int mkdir(const char* p, mode_t m) {
    // Here as in the other wrappers the step comes before the call, so an operation that then
    // fails has still used up a number.
    step("mkdir", AT_FDCWD, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_mkdirat, AT_FDCWD, p, m));
}

int mkdirat(int fd, const char* p, mode_t m) {
    step("mkdir", fd, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_mkdirat, fd, p, m));
}

int rename(const char* a, const char* b) {
    step("rename", AT_FDCWD, a, AT_FDCWD, b);
    return sys(syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 0));
}

int renameat(int fa, const char* a, int fb, const char* b) {
    step("rename", fa, a, fb, b);
    return sys(syscall(SYS_renameat2, fa, a, fb, b, 0));
}

int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
    step("rename", fa, a, fb, b);
    return sys(syscall(SYS_renameat2, fa, a, fb, b, flags));
}

int unlink(const char* p) {
    step("unlink", AT_FDCWD, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_unlinkat, AT_FDCWD, p, 0));
}

int unlinkat(int fd, const char* p, int flags) {
    step((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", fd, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_unlinkat, fd, p, flags));
}

int rmdir(const char* p) {
    step("rmdir", AT_FDCWD, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_unlinkat, AT_FDCWD, p, AT_REMOVEDIR));
}

int remove(const char* p) {
    step("unlink", AT_FDCWD, p, AT_FDCWD, NULL);
    int r = sys(syscall(SYS_unlinkat, AT_FDCWD, p, 0));
    // Linux refuses to unlink a directory with EISDIR, and only then is it removed as one. Both
    // attempts share one number, traced as "unlink".
    if (r != 0 && errno == EISDIR) r = sys(syscall(SYS_unlinkat, AT_FDCWD, p, AT_REMOVEDIR));
    return r;
}

int symlink(const char* target, const char* p) {
    // Only the place of the new link decides whether it counts; the target is neither resolved nor
    // traced.
    step("symlink", AT_FDCWD, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_symlinkat, target, AT_FDCWD, p));
}

int symlinkat(const char* target, int fd, const char* p) {
    step("symlink", fd, p, AT_FDCWD, NULL);
    return sys(syscall(SYS_symlinkat, target, fd, p));
}

int fsync(int fd) {
    step_fd("fsync", fd);
    return sys(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
    // Traced under the same name as fsync, so the trace does not tell the two apart.
    step_fd("fsync", fd);
    return sys(syscall(SYS_fdatasync, fd));
}

int syncfs(int fd) {
    step_fd("syncfs", fd);
    return sys(syscall(SYS_syncfs, fd));
}
