// The demo fake network (tests/fixtures/demo) served in process, and a command-shell that talks
// to it; test thread.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakenet/account.hpp"
#include "fakenet/fakenet.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

namespace corvesta::test {

// DemoNetwork runs the fixture's prepare script into a temporary home, reads the resulting
// fakenet.json and registers its routes and account with a server, whose origin shell hands to the
// command-shell through the environment. The free functions follow a player's path:
// demo_login_args solves a challenge, demo_sign_in uses it to get a session, and demo_launch_args
// turns that session into launch arguments. file_text gives an empty string for a file it cannot
// open, which json::parse then refuses by throwing.
inline std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The demo fixture, served by an in-process fake with the routes of its fakenet config.
struct DemoNetwork {
    // Declared first because dir is built from it; being destroyed last, it also outlives the
    // server that serves from that folder.
    TempHome home;
    fs::path dir = home.root() / "demo";
    fakenet::Server api;

    DemoNetwork() {
        std::string cmd = std::string("bash ") + CORVESTA_FIXTURES_DIR + "/demo/prepare.sh '" + dir.string() +
                          "' '" + CORVESTA_TESTGAME_JAR + "' > /dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        json cfg = json::parse(file_text(dir / "fakenet.json"));
        for (const auto& r : cfg["servers"][0]["routes"]) {
            // Tested before the plain prefix case, because a folder route carries a "prefix" as
            // well.
            if (r.contains("dir")) {
                api.serve_dir(r["prefix"], dir / r["dir"].get<std::string>());
                continue;
            }
            if (r.contains("prefix")) {
                // The reply is built once and captured by value, so later edits to the fixture's
                // file do not change the answer.
                api.on_prefix(r["method"], r["prefix"],
                              [rep = reply_of(r)](const fakenet::Seen&) { return rep; });
                continue;
            }
            api.reply(r["method"], r["path"], reply_of(r));
        }
        // A missing account reads as null here, and sign-in is then not served.
        if (const json& a = cfg["servers"][0]["account"]; a.is_object())
            fakenet::serve_account(
                api, {.username = a["username"],
                      .password = a["password"],
                      .session = json::parse(file_text(dir / a["session"].get<std::string>()))});
    }

    // The route's reply as the fixture has it, for tests that change one detail.
    fakenet::Reply reply_of(const json& route) const {
        // A route with a "file" ignores its "status"; one without answers with a status alone, 200
        // by default.
        return route.contains("file")
                   ? fakenet::Reply::json(json::parse(file_text(dir / route["file"].get<std::string>())))
                   : fakenet::Reply::status_only(route.value("status", 200));
    }
    json build_record(const std::string& slug) const {
        return json::parse(file_text(dir / "api" / ("build-" + slug + ".json")));
    }

    ShellProcess shell(const std::string& script, std::map<std::string, std::string> extra = {},
                       std::vector<std::string> args = {}) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
        env["TESTGAME_SCRIPT"] = script;
        // Applied last, so a test can replace the home's variables and even the backend address.
        for (auto& [k, v] : extra) env[k] = v;
        return ShellProcess(env, std::move(args));
    }
};

// The sign-in arguments with a solved challenge of the demo network's own; `call` is a
// command-shell's or a window's call.
template <typename Call>
json demo_login_args(Call&& call) {
    json challenge = call("captcha_challenge", json::object());
    json token = call("captcha_solve", json{{"challenge", challenge["ok"]}});
    EXPECT_TRUE(token.contains("ok")) << challenge << token;
    return {{"login", "demo"}, {"password", "demo"}, {"captchaToken", token["ok"]}};
}

inline json demo_sign_in(ShellProcess& sh) {
    json args = demo_login_args([&](const std::string& cmd, const json& a) { return sh.call(cmd, a); });
    json r = sh.call("auth_login", args);
    EXPECT_EQ(r["ok"]["kind"], "Success") << r;
    return r["ok"]["data"];
}

// The session's access token is used twice, as the bearer and as the player's own token.
inline json demo_launch_args(const json& session, const std::string& slug = "alpha") {
    return {{"slug", slug},
            {"versionLabel", "demo-1"},
            {"bearer", session["accessToken"]},
            {"player",
             {{"username", session["username"]},
              {"uuid", session["uuid"]},
              {"accessToken", session["accessToken"]}}},
            {"jreChoice", {{"kind", "bundled"}}}};
}

}  // namespace corvesta::test
