// Links planted in the data folder and the game folder, driven on the core against loopback fakes
// of the backend and the CDN: each link another user made, or one lying in a folder others may
// write, is refused or replaced, and nothing in the folder it points at changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "commands/install/blob_cache.hpp"
#include "commands/launch/early_window.hpp"
#include "commands/launch/install_stretch.hpp"
#include "commands/launch/java_runtime.hpp"
#include "commands/session/store.hpp"
#include "core/command_context.hpp"
#include "core/launcher_log.hpp"
#include "fakenet/fakenet.hpp"
#include "platform/crypto.hpp"
#include "support/launch_request.hpp"
#include "support/open_folder.hpp"
#include "support/quiet_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace planted_links {

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

// Every entry below a folder, links not followed: its kind with its content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Holds what two runs can be compared by with a plain map equality, whatever order the
    // directory walk returns entries in.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // An error ends the walk instead of throwing, so a root that does not exist gives an empty
    // map. The iterator does not descend into links to folders unless told to, which keeps the
    // walk inside root.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::string key = fs::relative(p, root).string();
        // lstat describes the link itself. With stat a link would be reported as the thing it
        // points at, and the first branch below could not be taken.
        struct stat sb {};
        ::lstat(p.c_str(), &sb);
        // A file's entry carries its permission bits next to the hash, so a chmod shows as well as
        // a rewrite. The bits are printed in decimal: mode 0644 reads as 420. A folder records
        // only that it is there, not its mode.
        if (S_ISLNK(sb.st_mode))
            out[key] = "link " + fs::read_symlink(p).string();
        else if (S_ISDIR(sb.st_mode))
            out[key] = "dir";
        else
            out[key] = "file " + crypto::sha256_hex(read_text(p)) + " " + std::to_string(sb.st_mode & 07777);
    }
    return out;
}

// One temporary home with its own backend, CDN and launcher core. Members are initialised in the
// order they are declared and several use earlier ones (ctx needs state, events and desktop; the
// paths need home), so moving a member can break the set-up.
struct Launcher {
    TempHome home;
    // An empty optional means the variable was not set, so the destructor unsets it again rather
    // than leaving it as an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
    fakenet::Server api;
    fakenet::Cdn cdn;
    std::string mod = "mod bytes";
    // This runs add_blob while the object is being built, so both cdn and mod have to be declared
    // above it.
    std::string mod_sha = cdn.add_blob(mod);
    std::string jre_sha;
    // The folder the planted links lead to. The test compares its contents before and after each
    // step.
    fs::path outside = home.root() / "outside";
    fs::path data = home.data_dir();
    fs::path game = data / "instances" / "alpha" / ".minecraft";

    Launcher() {
        for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                              "CORVESTA_LAUNCHER_BACKEND_URL"}) {
            // The value is copied into a string at once, since the pointer from getenv may not
            // survive a later change of the environment.
            const char* v = getenv(k);
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // Comes after the loop above, which has to see the values the process had before this
        // object changes them.
        home.apply_to_process();
        ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", api.origin().c_str(), 1);
        // A runtime archive the launch unpacks into the Java cache.
        fs::path src = home.root() / "jre-src";
        write_text(src / "jre" / "bin" / "java", "#!/bin/sh\necho fake java\n");
        ::chmod((src / "jre" / "bin" / "java").c_str(), 0755);
        fs::path tar = home.root() / "jre.tar.gz";
        // With -C the archive's entries start at jre/, which is the topDir the build description
        // gives below.
        EXPECT_EQ(std::system(("tar -czf " + tar.string() + " -C " + src.string() + " jre").c_str()), 0);
        std::string jre = read_text(tar);
        // Kept as a member because one case plants its link at the cache path named by this hash.
        jre_sha = cdn.add_blob(jre);
        // json::array spells out that this is a list, here of one object, so the nested braces are
        // not left to be read as an object.
        json files = json::array({{{"path", "mods/a.jar"},
                                   {"sha256Hex", mod_sha},
                                   {"sizeBytes", mod.size()},
                                   {"url", cdn.origin() + fakenet::Cdn::blob_path(mod_sha)},
                                   {"scope", "client"}}});
        // The only platform offered, and the same key install_and_unpack_java passes when it asks
        // for the runtime.
        json per_os = {{"linux-x64",
                        {{"sha256Hex", jre_sha},
                         {"url", cdn.origin() + fakenet::Cdn::blob_path(jre_sha)},
                         {"topDir", "jre"},
                         {"sizeBytes", jre.size()}}}};
        // The manifestUrl here and the path of the next reply have to stay the same, because the
        // file list is served from that path.
        api.reply("GET", "/api/v2/launcher/build/alpha",
                  fakenet::Reply::json({{"buildId", 7},
                                        {"slug", "alpha"},
                                        {"versionLabel", "1"},
                                        {"mcVersion", "1.20.1"},
                                        {"loader", "forge"},
                                        {"loaderVersion", "47.2.0"},
                                        {"javaMajor", 17},
                                        {"versionJson", json::object()},
                                        {"jreBundle", {{"perOs", per_os}}},
                                        {"manifestUrl", "/api/v2/launcher/manifest/7"}}));
        api.reply("GET", "/api/v2/launcher/manifest/7",
                  fakenet::Reply::json({{"buildId", 7}, {"files", files}}));
        // The outside folder starts with a file at its top and one in a subfolder, so a removal or
        // rewrite at either depth changes the snapshot. keep.txt is also the target of the session
        // file case.
        write_text(outside / "keep.txt", "earlyWindowControl = true\n");
        write_text(outside / "nested" / "old.bin", "old");
    }
    // The body of a destructor runs before the members are destroyed, so the environment is put
    // back while the fake servers and the home still exist.
    ~Launcher() {
        for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }

    // The install stretch, then the build's own Java runtime; the first refusal's text.
    std::string install_and_unpack_java() {
        // Each step returns at its first refusal, and an empty string means that all three passed.
        // The run from begin_launch stays alive until the function returns, so it covers the Java
        // step too.
        LaunchRequest r = test::launch_request("alpha");
        auto run = begin_launch(ctx, r);
        if (!run) return run.error().display();
        auto out = run_install_stretch(ctx, r, **run);
        if (!out) return out.error().display();
        auto java = prepare_bundled_jre(state, out->build.runtime(), "linux-x64");
        if (!java) return java.error().display();
        return {};
    }
    // Filled by plant and read by the test, which then applies the planter to each link in it.
    std::vector<fs::path> planted;
    void plant(const fs::path& link, const fs::path& target) {
        // Only the parent is created: symlink fails if something already stands at the link's own
        // path. A failed assertion leaves this function alone, without recording the link, and the
        // caller goes on.
        fs::create_directories(link.parent_path());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
        planted.push_back(link);
    }
};

}  // namespace planted_links

using namespace planted_links;

// Every case is run under every planter that applies, each time on a new Launcher. The text
// returned by the step is checked first, then the outside folder.
TEST(PlantedLinks, NothingOutsideChanges) {
    struct Case {
        std::string name;
        std::function<void(Launcher&)> plant;
        std::function<std::string(Launcher&)> act;  // the refusal's text, empty on success
        std::string refusal;                        // a part of it; empty: the step succeeds
        std::string or_refusal = {};                // the other part it may hold instead
    };
    auto install = [](Launcher& l) { return l.install_and_unpack_java(); };
    // Looked for as a part of the refusal, so the words around it may change without breaking the
    // cases.
    const std::string link_text = "символическая ссылка";
    // Among the install cases, a link in place of a single runtime's folder is the one expected to
    // succeed; the others expect a refusal. The fan-out folder is named by the first two hex
    // digits of the blob's hash.
    std::vector<Case> cases = {
        {"blob fan-out folder",
         [](Launcher& l) { l.plant(l.data / "cache/blobs" / l.mod_sha.substr(0, 2), l.outside); }, install,
         link_text},
        {"blob cache", [](Launcher& l) { l.plant(l.data / "cache/blobs", l.outside); }, install, link_text},
        {"cache folder", [](Launcher& l) { l.plant(l.data / "cache", l.outside); }, install, link_text},
        {"java cache", [](Launcher& l) { l.plant(l.data / "cache/jre", l.outside); }, install, link_text},
        {"one java runtime", [](Launcher& l) { l.plant(l.data / "cache/jre" / l.jre_sha, l.outside); },
         install, ""},
        {"instances", [](Launcher& l) { l.plant(l.data / "instances", l.outside); }, install, link_text},
        {"game folder", [](Launcher& l) { l.plant(l.data / "instances/alpha/.minecraft", l.outside); },
         install, link_text},
        {"logs", [](Launcher& l) { l.plant(l.data / "logs", l.outside); },
         [](Launcher& l) {
             // Nothing is returned to match on, so this case rests on the snapshot: a line written
             // through the link would add to or change the outside folder.
             init_launcher_log(l.data);
             append_launcher_log("строка, которой не место снаружи");
             return std::string();
         },
         ""},
        {"game config folder",
         [](Launcher& l) {
             // The mode file is in the data folder's config, while the link takes the place of the
             // game folder's config. The two do not overlap.
             write_text(l.data / "config/early-window.json", R"({"mode":"kept","patched":{}})");
             l.plant(l.game / "config", l.outside);
         },
         [](Launcher& l) {
             auto r = apply_early_window_control(l.state, "alpha", l.game, "forge", "1.20.1");
             return r ? std::string() : r.error();
         },
         link_text},
        {"game config folder, early window given back",
         [](Launcher& l) {
             // The record holds alpha's former line, so switching the mode off has something to
             // give back.
             write_text(l.data / "config/early-window.json",
                        R"({"mode":"kept","patched":{"alpha":"earlyWindowControl = true"}})");
             // The outside file holds the opposite value. Restoring through the link would turn
             // false into true here and show in the snapshot.
             write_text(l.outside / "fml.toml", "earlyWindowControl = false\n");
             l.plant(l.game / "config", l.outside);
         },
         [](Launcher& l) {
             // The command has to succeed even though alpha's line could not be restored.
             auto r = early_window_set_mode(Args(json{{"mode", "off"}}, "early_window_set_mode"), l.ctx);
             EXPECT_TRUE(r) << (r ? "" : r.error());
             // The record stays, so a later launch can still give the line back.
             EXPECT_NE(read_text(l.data / "config/early-window.json").find("alpha"), std::string::npos);
             return std::string();
         },
         ""},
        {"session file", [](Launcher& l) { l.plant(l.data / "config/session.bin", l.outside / "keep.txt"); },
         [](Launcher& l) {
             // A load that answers returns a text holding neither expected part, so the case fails
             // and prints what was read.
             auto r = session::session_load(Args(json::object(), "session_load"), l.ctx);
             if (r) return "answered " + r->dump();
             // A save replaces the link with a file of its own; in a config folder others may write
             // nothing is saved, as nothing is read.
             auto saved = session::session_save(Args(json{{"data", "новая"}}, "session_save"), l.ctx);
             if (saved) {
                 EXPECT_EQ(read_text(l.data / "config/session.bin"), "новая");
             } else {
                 EXPECT_NE(saved.error().find("открыта для записи другим"), std::string::npos)
                     << saved.error();
             }
             // The load's refusal is the one matched, not the save's. Either of the two parts
             // below is accepted, since the reason can differ between planters.
             return r.error();
         },
         "не обычный файл", "открыта для записи другим"},
    };
    // Who planted it: another user (a root run can give a link away), or anyone, in a folder
    // others may write.
    struct Planter {
        std::string name;
        std::function<void(const fs::path&)> apply;
    };
    // lchown changes the owner of the link itself; chown would follow it and change the outside
    // folder instead.
    std::vector<Planter> planters = {
        {"another user's link",
         [](const fs::path& link) { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link; }},
        {"a folder others may write",
         [](const fs::path& link) { ASSERT_TRUE(open_to_others(link.parent_path())) << link; }},
    };
    // This relies on the ownership planter being first in the list. Without root, the cases run
    // with the open folder only.
    if (::geteuid() != 0) planters.erase(planters.begin());  // only root can give a link away
    for (const auto& planter : planters)
        for (const auto& c : cases) {
            SCOPED_TRACE(planter.name + ": " + c.name);
            // A new home for each pair, so no link, cache or open folder carries over. Its
            // destructor restores the environment before the next one saves it.
            Launcher l;
            c.plant(l);
            for (const auto& link : l.planted) planter.apply(link);
            // Taken after planting because a case may write into the outside folder while it sets
            // up, as the one with fml.toml does. An earlier snapshot would count that as a change.
            auto before = snapshot(l.outside);
            std::string got = c.act(l);
            // An unset or_refusal has to be skipped explicitly: searching for an empty string
            // succeeds at position 0, and any text would then pass.
            if (c.refusal.empty())
                EXPECT_EQ(got, "");
            else
                EXPECT_TRUE(got.find(c.refusal) != std::string::npos ||
                            (!c.or_refusal.empty() && got.find(c.or_refusal) != std::string::npos))
                    << got;
            EXPECT_EQ(snapshot(l.outside), before);
        }
}
