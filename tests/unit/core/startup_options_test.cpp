/*
 * Feeds whole argument lists to parse_startup_options and compares four results: the accepted
 * install root, a rejected one, and two uninstall flags.
 */
#include <gtest/gtest.h>

#include "core/startup_options.hpp"

using namespace corvesta;

TEST(StartupOptions, CommandLineRules) {
    // A root is accepted when a folder below the top level is named corvesta in any letter case,
    // and it is kept as written, without tidying: "//opt//./corvesta" stays so. The first
    // --install-root decides: "/x" is rejected and the good path after it is not used. Forms with
    // "=" are ignored.
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> root, rejected;
        bool uninstall = false, relocated = false;
    } cases[] = {
        {{"cl", "--install-root", "/opt/Corvesta/app"}, "/opt/Corvesta/app", {}},
        {{"cl", "--install-root", "/corvesta"}, {}, "/corvesta"},
        {{"cl", "--install-root", "/opt/games"}, {}, "/opt/games"},
        {{"cl", "--install-root=/opt/corvesta/app"}, {}, {}},
        {{"cl", "--install-root"}, {}, {}},
        {{"cl", "--install-root", "/x", "--install-root", "/opt/corvesta/app"}, {}, "/x"},
        {{"cl", "--install-root", "//opt//./corvesta"}, "//opt//./corvesta", {}},
        {{"cl", "--install-root", "/opt/./CORVESTA"}, "/opt/./CORVESTA", {}},
        {{"cl", "--uninstall-relocated"}, {}, {}, false, true},
        {{"cl", "--uninstall", "--UNINSTALL"}, {}, {}, true, false},
        {{"cl", "--uninstall=1"}, {}, {}, false, false},
    };
    for (const auto& c : cases) {
        auto o = parse_startup_options(c.argv);
        std::string label = c.argv.size() > 1 ? c.argv[1] + " " + (c.argv.size() > 2 ? c.argv[2] : "") : "";
        EXPECT_EQ(o.install_root, c.root) << label;
        EXPECT_EQ(o.rejected_install_root, c.rejected) << label;
        EXPECT_EQ(o.uninstall_mode, c.uninstall) << label;
        EXPECT_EQ(o.relocated, c.relocated) << label;
    }
}
