// Records whose key order is documented leave the process in that order: the text command-shell
// writes for answers and events, on the demo network with the test game.
#include <gtest/gtest.h>

#include "support/demo_network.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

using Ordered = nlohmann::ordered_json;
using KeyList = std::vector<std::string>;

// Iterating an ordered_json follows the order the keys had in the text. A null value has no items
// and gives an empty list, so an absent record fails its comparison in the table below.
KeyList keys_in_order(const Ordered& v) {
    KeyList out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

// The first written line that `pick` accepts, parsed with its key order kept.
Ordered first_written(const ShellProcess& sh, const std::function<bool(const Ordered&)>& pick) {
    for (const auto& line : sh.written_lines()) {
        // With exceptions turned off, a line that is not JSON parses to a discarded value;
        // is_object() is false for it and the line is skipped. The same check lets `pick` call
        // value(), which throws on anything but an object.
        Ordered v = Ordered::parse(line, nullptr, false);
        if (v.is_object() && pick(v)) return v;
    }
    return Ordered();
}

// The default for a missing id is null, which never equals a number, so event lines are passed
// over. If no answer has the id, `a` is null and value() throws; an error answer gives null
// instead.
Ordered answer_value(const ShellProcess& sh, int id) {
    Ordered a = first_written(sh, [id](const Ordered& v) { return v.value("id", Ordered()) == id; });
    return a.value("ok", Ordered());
}

Ordered event_payload(const ShellProcess& sh, const std::string& name) {
    Ordered e = first_written(sh, [&](const Ordered& v) { return v.value("event", Ordered()) == name; });
    return e.value("payload", Ordered());
}

// The id finds the answer's written text again later; `ok` is the parsed value that the next steps
// of the session need.
struct Called {
    int id;
    json ok;
};

// Takes the id before sending, so that the caller can look the answer up by it after the process
// has ended. An error answer is recorded as a failure and comes back as a null `ok`, leaving the
// caller to decide whether to stop.
Called call_noting_id(ShellProcess& sh, const std::string& cmd, const json& args) {
    int id = sh.next_id();
    sh.send({{"id", id}, {"cmd", cmd}, {"args", args}});
    json a = sh.wait_answer(id, 300s);
    EXPECT_TRUE(a.contains("ok")) << cmd << " " << a;
    return {id, a.value("ok", json())};
}

}  // namespace

TEST(KeyOrder, AnswersAndEventsAreWrittenInTheirDocumentedOrder) {
    DemoNetwork net;
    ShellProcess sh = net.shell("print:[12:00:00] [main/INFO]: ModLauncher running|ready|hang");
    int challenge = call_noting_id(sh, "captcha_challenge", json::object()).id;
    json login = demo_login_args([&](const std::string& cmd, const json& a) { return sh.call(cmd, a); });
    Called signed_in = call_noting_id(sh, "auth_login", login);
    json session = signed_in.ok.value("data", json());
    // The later commands read the access token from this object, so the test stops here if the
    // login gave none.
    ASSERT_TRUE(session.is_object()) << signed_in.ok;
    int prepared =
        call_noting_id(sh, "prepare_launch_v2",
                       {{"slug", "alpha"}, {"versionLabel", "demo-1"}, {"bearer", session["accessToken"]}})
            .id;
    int launched = call_noting_id(sh, "launch_v2", demo_launch_args(session)).id;
    ASSERT_TRUE(sh.wait_event("launcher://game-ready", 60s));
    ASSERT_TRUE(sh.wait_event("launcher://game-load", 60s));
    EXPECT_NE(sh.call("kill_minecraft")["ok"], 0);
    // Two done events are waited for, but event_payload stops at the first match, so the table
    // checks the first one.
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);

    // Values are parsed again from the written text instead of being taken from Called. A plain
    // nlohmann::json sorts its keys and would show "data" before "kind" whatever the process
    // wrote.
    struct Case {
        std::string what;
        Ordered value;
        KeyList keys;
    } cases[] = {
        {"Challenge",
         answer_value(sh, challenge),
         {"algorithm", "challenge", "salt", "maxnumber", "signature", "expires"}},
        {"LoginResult", answer_value(sh, signed_in.id), {"kind", "data"}},
        {"LoginResult data",
         answer_value(sh, signed_in.id).value("data", Ordered()),
         {"uuid", "username", "accessToken", "clientToken", "expire"}},
        {"PreparedLaunch",
         answer_value(sh, prepared),
         {"instance_root", "natives_dir", "jre_archive_sha256", "main_class", "jvm_args", "game_args"}},
        {"LaunchResult", answer_value(sh, launched), {"pid", "java_exe", "instance_root"}},
        {"the first done event",
         event_payload(sh, "launcher://done"),
         {"ok", "errorCode", "errorMessage", "pid"}},
        {"the game-ready event", event_payload(sh, "launcher://game-ready"), {"pid", "elapsedMs", "source"}},
        {"the game-load event",
         event_payload(sh, "launcher://game-load"),
         {"elapsedMs", "rssBytes", "cpuPercent", "xmxBytes", "heapUsedBytes", "heapMaxBytes", "stage", "bar",
          "message", "ready", "expectedMs", "etaMs"}},
        {"its stage",
         event_payload(sh, "launcher://game-load").value("stage", Ordered()),
         {"id", "index", "total"}},
        {"a game output line", event_payload(sh, "launcher://mc-stdout"), {"stream", "line"}},
        {"a launch log line", event_payload(sh, "launcher://log"), {"ts", "level", "msg"}},
        {"install progress",
         event_payload(sh, "launcher://progress"),
         {"stage", "percent", "stageSec", "downloadedBytes", "totalBytes", "doneFiles", "totalFiles",
          "speedKbps", "filesPerSec", "etaSec"}},
    };
    // The lists must be equal, so a missing, extra or swapped key fails. EXPECT lets the remaining
    // cases run after a failure.
    for (const auto& c : cases) EXPECT_EQ(keys_in_order(c.value), c.keys) << c.what << ": " << c.value.dump();
}
