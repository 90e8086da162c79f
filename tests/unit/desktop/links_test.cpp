/*
 * Checks which URLs count as openable links and how a child process's environment is freed of what
 * belongs to a mount folder. Both tests compare plain function results with tables, so nothing is
 * opened or started. The second one first settles the form of the mount folder, then filters a
 * whole environment against it.
 */
#include <gtest/gtest.h>

#include "commands/desktop/links.hpp"
#include "platform/opener.hpp"

using namespace corvesta;
using namespace corvesta::desktop;

TEST(OpenUrl, AllowedLinkSchemes) {
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"http://a", true},
        {"https://a", true},
        {"HtTpS://a", true},
        {"mailto:x@y", true},
        {"MAILTO:", true},
        {"tel:+7", true},
        {"file:///etc", false},
        {"javascript:1", false},
        {"http:/a", false},
        {"https:a", false},
        {"", false},
        {"ftp://a", false},
        {" http://a", false},
        {"telnet://a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_link(c.url), c.allowed) << c.url;
}

TEST(OpenUrl, MountFolderAndCleanedEnvironment) {
    EXPECT_EQ(mount_folder("/tmp/.mount_x///"), "/tmp/.mount_x");
    // The byte that is not UTF-8 turns into the three-byte replacement character U+FFFD.
    EXPECT_EQ(mount_folder(std::string("/tmp/\xff", 6)), "/tmp/\xEF\xBF\xBD");
    const std::string m = "/tmp/.mount_x";
    opener::Environment env = {
        {"PATH", m + "/usr/bin:/usr/bin"},
        {"APPDIR", m},
        {"XDG_DATA_DIRS", "/usr/share:" + m + "/share"},
        {"LD_LIBRARY_PATH", m + "/lib:" + m + "/usr/lib"},
        {"HOME", "/home/u"},
        {"GTK_THEME", "x"},
        {"NEIGHBOUR", m + "2/bin:/opt"},
        {"RAW", std::string("\xff:/bin", 6)},
        {"EMPTY", ""},
        {"OWD", "/home/u"},
        {"APPIMAGE", "/a"},
        {"ARGV0", "a"},
        {"GDK_BACKEND", "x11"},
        {"appdir", "lower case stays"},
    };
    // "/tmp/.mount_x2/bin" goes too, so the mount folder matches as a text prefix, not as a whole
    // path component.
    opener::Environment expected = {
        {"PATH", "/usr/bin"},           {"XDG_DATA_DIRS", "/usr/share"},      {"HOME", "/home/u"},
        {"NEIGHBOUR", "/opt"},          {"RAW", std::string("\xff:/bin", 6)}, {"EMPTY", ""},
        {"appdir", "lower case stays"},
    };
    EXPECT_EQ(clean_child_environment(env, m), expected);
    // Only mount entries in PATH: the default search path; an empty mount folder matches nothing.
    EXPECT_EQ(clean_child_environment({{"PATH", m + "/bin:" + m + "/usr/bin"}}, m),
              (opener::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
    // APPDIR goes by its name, whatever its value.
    EXPECT_EQ(clean_child_environment({{"PATH", "/bin"}, {"APPDIR", "/x"}}, ""),
              (opener::Environment{{"PATH", "/bin"}}));
}
