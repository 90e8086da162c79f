#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/startup.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

using namespace corvesta;

namespace {
// Runs fn in a child process (limits and the environment are process-wide) and answers its
// standard error.
std::string in_child(const std::function<void()>& fn) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        fn();
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}
}  // namespace

TEST(Startup, OpenFilesLimit) {
    struct Case {
        rlim_t soft, hard, want;
        std::string line;
    } cases[] = {
        {1024, 4096, 4096, "[hardening] лимит открытых файлов поднят с 1024 до 4096\n"},
        {1024, 20000, 10240, "[hardening] лимит открытых файлов поднят с 1024 до 10240\n"},
        {10240, 20000, 10240, ""},
    };
    for (const auto& c : cases) {
        rlimit cur{};
        getrlimit(RLIMIT_NOFILE, &cur);
        if (cur.rlim_max != RLIM_INFINITY && cur.rlim_max < c.hard) GTEST_SKIP() << "hard limit too low here";
        std::string err = in_child([&] {
            rlimit rl{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
            raise_open_files_limit();
            getrlimit(RLIMIT_NOFILE, &rl);
            if (rl.rlim_cur != c.want || rl.rlim_max != c.hard) fprintf(stderr, "wrong %lu\n", rl.rlim_cur);
        });
        EXPECT_EQ(err, c.line);
    }
}

// The table is grown at start, while the process has one thread, to the slots a placement keeps
// open, never past the soft limit; later opens then never wait for the kernel to grow it.
TEST(Startup, DescriptorTableIsGrownOnceAtStart) {
    for (rlim_t soft : {rlim_t(10240), rlim_t(512)}) {
        rlimit cur{};
        getrlimit(RLIMIT_NOFILE, &cur);
        if (cur.rlim_max != RLIM_INFINITY && cur.rlim_max < soft) GTEST_SKIP() << "hard limit too low here";
        std::string err = in_child([&] {
            rlimit rl{soft, cur.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
            reserve_descriptor_table();
            FILE* f = fopen("/proc/self/status", "r");
            char line[256];
            long size = -1;
            while (f && fgets(line, sizeof line, f))
                if (sscanf(line, "FDSize: %ld", &size) == 1) break;
            if (f) fclose(f);
            long want = std::min<long>(static_cast<long>(soft), kDescriptorTableSlots);
            if (size != want) fprintf(stderr, "table %ld, want %ld\n", size, want);
            // The descriptor that grew it is closed again.
            if (fcntl(static_cast<int>(want - 1), F_GETFD) != -1) fprintf(stderr, "descriptor left open\n");
        });
        EXPECT_EQ(err, "") << soft;
    }
}

TEST(Startup, ScrubRemovesVariablesAlsoWhenEmpty) {
    std::string err = in_child([] {
        setenv("CORVESTA_SKIP_TLS_PIN", "1", 1);
        setenv("WEBVIEW2_USER_DATA_FOLDER", "/x", 1);
        setenv("CORVESTA_HANDOFF", "", 1);
        setenv("KEEP_ME", "1", 1);
        scrub_environment();
        remove_handoff_variable();
        for (const char* v : {"CORVESTA_SKIP_TLS_PIN", "WEBVIEW2_USER_DATA_FOLDER", "CORVESTA_HANDOFF"})
            if (getenv(v)) fprintf(stderr, "left %s\n", v);
        if (!getenv("KEEP_ME")) fprintf(stderr, "removed too much\n");
    });
    EXPECT_EQ(err, "");
}

// CPU painting only where there is no render device; a value the environment already has is the
// player's and stays, device or not.
TEST(Startup, WebviewPaintsOnTheCpuWithoutARenderDeviceUnlessTheEnvironmentChose) {
    test::TempHome home;
    const fs::path none = home.root() / "no-dri", cards = home.root() / "cards", gpu = home.root() / "gpu";
    test::write_text(cards / "card0", "");
    test::write_text(gpu / "card0", "");
    test::write_text(gpu / "renderD128", "");
    struct Case {
        const char* before;  // nullptr: not set
        fs::path dri;
        const char* after;  // nullptr: left unset, WebKit's own choice
    } cases[] = {
        {nullptr, none, "1"}, {nullptr, cards, "1"}, {nullptr, gpu, nullptr}, {"0", none, "0"},
        {"", none, ""},       {"1", none, "1"},      {"1", gpu, "1"},         {"0", gpu, "0"},
    };
    for (const auto& c : cases) {
        std::string err = in_child([&] {
            if (c.before)
                setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.before, 1);
            else
                unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
            choose_webview_painting(c.dri);
            const char* v = getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
            if ((v == nullptr) != (c.after == nullptr) || (v && std::string(v) != c.after))
                fprintf(stderr, "got %s\n", v ? v : "(unset)");
        });
        EXPECT_EQ(err, "") << (c.before ? c.before : "(unset)") << " " << c.dri.filename();
    }
}
