// Real local users and groups for a test that needs them (only root can make them), removed again
// with the object; and a command-shell run as one of them through setpriv. Test thread.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/open_folder.hpp"
#include "support/shell_process.hpp"

namespace corvesta::test {

class LocalAccounts {
  public:
    // Names made here begin with `prefix`, this process's id and a count, so runs never meet.
    explicit LocalAccounts(std::string prefix)
        : prefix_(std::move(prefix) + std::to_string(::getpid()) + "x" + std::to_string(next_set())) {}
    ~LocalAccounts() {
        for (auto it = users_.rbegin(); it != users_.rend(); ++it) run("userdel " + *it);
        for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) run("groupdel " + *it);
    }
    LocalAccounts(const LocalAccounts&) = delete;

    // A new group; answers its id, or -1 when groupadd failed.
    gid_t add_group(const std::string& tag) {
        std::string name = prefix_ + tag;
        if (!run("groupadd " + name)) return gid_t(-1);
        groups_.push_back(name);
        struct group* g = ::getgrnam(name.c_str());
        return g ? g->gr_gid : gid_t(-1);
    }
    // A new user without a home whose primary group is `primary`, also listed as a member of
    // `also` when given; answers its id, or -1.
    uid_t add_user(const std::string& tag, const std::string& primary_tag, const std::string& also_tag = {}) {
        std::string name = prefix_ + tag;
        std::string cmd = "useradd -M -N -s /usr/sbin/nologin -g " + prefix_ + primary_tag;
        if (!also_tag.empty()) cmd += " -G " + prefix_ + also_tag;
        if (!run(cmd + " " + name)) return uid_t(-1);
        users_.push_back(name);
        struct passwd* p = ::getpwnam(name.c_str());
        return p ? p->pw_uid : uid_t(-1);
    }

  private:
    // Each set has names of its own, also when an earlier one could not remove all of its own.
    static int next_set() {
        static int n = 0;
        return n++;
    }
    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    std::string prefix_;
    std::vector<std::string> users_, groups_;
};

// Gives everything below `root`, `root` included and links themselves, to uid:gid.
inline void give_tree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
    ::lchown(root.c_str(), uid, gid);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), uid, gid);
}

// command-shell as the user uid (primary group gid and the groups the user database gives it),
// under `umask`.
inline ShellProcess shell_as(uid_t uid, gid_t gid, const std::map<std::string, std::string>& env,
                             mode_t umask) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                     "--init-groups", "--", std::string(CORVESTA_BIN_DIR) + "/command-shell"};
    struct UmaskScope {
        mode_t old;
        ~UmaskScope() { ::umask(old); }
    } scope{::umask(umask)};
    return ShellProcess(env, std::move(args), "/usr/bin/setpriv");
}

}  // namespace corvesta::test
