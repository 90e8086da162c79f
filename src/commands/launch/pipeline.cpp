// `launch_build` behind `launch_v2`: the install stretch, then the Java runtime, the natives, the
// GAME token, the command line and the spawn; and `prepare_launch_v2`, the install without the
// start. Task runtime (one launch's task); blocking file work goes to the blocking pool.
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/game/actions.hpp"
#include "commands/game/failure_report.hpp"
#include "commands/game/jvm_error_file.hpp"
#include "commands/game/load_model.hpp"
#include "commands/install/blob_cache.hpp"
#include "commands/install/build_requests.hpp"
#include "commands/install/download.hpp"
#include "commands/install/natives.hpp"
#include "commands/install/placement.hpp"
#include "commands/install/prune.hpp"
#include "commands/launch/argument_file.hpp"
#include "commands/launch/command_line.hpp"
#include "commands/launch/early_window.hpp"
#include "commands/launch/install_stretch.hpp"
#include "commands/launch/java_runtime.hpp"
#include "commands/launch/request_args.hpp"
#include "commands/launch/shipped_files.hpp"
#include "commands/launch/spawn.hpp"
#include "commands/menu_engine/cache.hpp"
#include "commands/menu_engine/channel.hpp"
#include "commands/menu_engine/flags.hpp"
#include "commands/menu_engine/health.hpp"
#include "commands/session/broker.hpp"
#include "commands/session/token_access.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launch_state.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

using namespace std::chrono_literals;

// Turns a token the launch was handed into the one the session holds current at the moment of the
// call. Callers ask again right before a use instead of keeping an early answer, because the
// interface may renew the token while a long step such as the install or a wait is running.
std::string newest_token(CommandContext& ctx, std::string_view token) {
    return session::resolve_current_token(ctx.state, token);
}

// A cancel token that fires once the launch counts as cancelled, for calls that take one.
class CancelWatch {
  public:
    // The ticker looks at the scope every 250 ms and its callback works on copies of the scope and
    // the token. A ticker that fails to start leaves an empty one, and then a cancel is noticed
    // only by the check in the constructor body.
    explicit CancelWatch(const CancelScope& scope)
        : ticker_(runtime::Ticker::start("cancel-watch", 250ms, [scope, t = token_] {
                      if (scope.cancelled()) t.cancel();
                      return true;
                  }).value_or(runtime::Ticker())) {
        // A scope that is cancelled already fires the token here, without waiting for a tick.
        if (scope.cancelled()) token_.cancel();
    }
    // Points into this object, so the watch has to outlive the request or call that was given the
    // token.
    const runtime::CancelToken* token() const { return &token_; }

  private:
    // Must stay declared before the ticker: members are built in declaration order, and the
    // ticker's callback copies this token while it is being built.
    runtime::CancelToken token_;
    runtime::Ticker ticker_;
};

// Looks up a JSON pointer path and answers null when it is missing. The test with contains comes
// first because at() throws on an absent path. The result points into `v` and is valid only as
// long as `v` is.
const json* at_pointer(const json& v, const char* pointer) {
    json::json_pointer p(pointer);
    return v.contains(p) ? &v.at(p) : nullptr;
}

// Native-library exclusions of the version file: "libraries/<classifier path>" → the
// "extract.exclude" patterns of the library that names it (a later library wins).
std::map<std::string, std::vector<std::string>> native_exclusions(const json& version_json) {
    // Example: a library with "extract.exclude" ["META-INF/"] and a classifier whose path is
    // "org/a/a-natives.jar" gives the entry "libraries/org/a/a-natives.jar" → ["META-INF/"].
    // Anything of an unexpected JSON type is skipped, so a malformed version file yields fewer
    // entries and not a failure.
    std::map<std::string, std::vector<std::string>> out;
    if (!version_json.is_object()) return out;
    auto libs = version_json.find("libraries");
    if (libs == version_json.end() || !libs->is_array()) return out;
    for (const auto& lib : *libs) {
        const json* ex = at_pointer(lib, "/extract/exclude");
        if (!ex || !ex->is_array()) continue;
        std::vector<std::string> patterns;
        for (const auto& p : *ex)
            if (p.is_string()) patterns.push_back(p.get<std::string>());
        // A library without usable patterns is left out before the map is touched, so it cannot
        // blank the patterns an earlier library set for the same path.
        if (patterns.empty()) continue;
        const json* cls = at_pointer(lib, "/downloads/classifiers");
        if (!cls || !cls->is_object()) continue;
        // Every classifier of the library gets the same patterns, whatever platform it is for; the
        // choice of platform is not made here.
        for (const auto& [_, art] : cls->items()) {
            auto path = art.is_object() ? art.find("path") : art.end();
            if (art.is_object() && path != art.end() && path->is_string())
                out["libraries/" + path->get<std::string>()] = patterns;
        }
    }
    return out;
}

// One attempt of the sign-in metadata fetch: the prefetched property, or why not. A cancel shows
// in `cancel` afterwards.
Result<std::string> read_login_metadata(const http::Client& client, const std::string& url,
                                        const CancelScope& cancel) {
    // Lives to the end of the function, so its token stays valid for the whole of the send below.
    CancelWatch watch(cancel);
    std::string body;
    // Set by either callback when the answer passes the limit. Returning false from a callback
    // breaks off the transfer, and this flag is what tells that stop from a network error
    // afterwards.
    bool too_big = false;
    http::Request req;
    req.url = url;
    req.cancel = watch.token();
    req.total_timeout = 5s;
    req.on_headers = [&](long, const http::Headers& headers) {
        for (const auto& [name, value] : headers) {
            uint64_t n = 0;
            // A declared length over the limit ends the request before any body is read. A length
            // that is missing, not a number or too large for 64 bits sets nothing here; the count
            // in the body callback covers those.
            if (name == "content-length" &&
                std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc{} &&
                n > kMetadataMaxBytes)
                too_big = true;
        }
        return !too_big;
    };
    req.on_body = [&](std::string_view chunk) {
        // The size is tested before the append, so `body` never grows past the limit; an answer of
        // exactly kMetadataMaxBytes is still accepted.
        if (body.size() + chunk.size() > kMetadataMaxBytes)
            too_big = true;
        else
            body.append(chunk);
        return !too_big;
    };
    auto resp = client.send(req);
    // The order of the checks matters: a cancel and an oversized answer both break off the
    // transfer and can show as a failed response too, so they are tested before the response's own
    // error text is used.
    if (cancel.cancelled()) return std::unexpected(std::string("CANCELLED"));
    if (too_big) return std::unexpected(fmt::format("ответ больше {} байт", kMetadataMaxBytes));
    if (!resp) return std::unexpected(resp.error().text);
    // Anything outside 200 to 299 is a failure, a redirect status that reaches this point
    // included.
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected(fmt::format("HTTP {}", resp->status));
    auto prop = authlib_prefetched_property(body);
    if (!prop) return std::unexpected(std::string("ответ не похож на метаданные Yggdrasil"));
    return *prop;
}

// What the Java and natives stretch hands on.
struct JavaStretch {
    fs::path java;
    std::optional<uint16_t> java_major;  // none: the probe gave none
    fs::path natives_dir;
    // Armed only when the natives were locked and a separate copy was made. launch_build releases
    // it to the game's process after the start; until then it belongs to this record.
    install::NativesCopyGuard natives_copy;
    fs::path agent_jar;
    std::string environment;
    // None when no GAME token could be had; the launch then goes on with `api_token` in its place.
    std::optional<session::SessionBroker> broker;
    std::string api_token;
};

// Stops a started broker on every way out before the game owns it.
struct BrokerGuard {
    AppState& state;
    // None means there is nothing to stop. run_java_stretch sets it as soon as a broker is up, and
    // launch_build clears it once the game has started.
    std::optional<uint16_t> port;
    ~BrokerGuard() {
        if (port) session::stop_session_broker(state, *port);
    }
};

// The java a launch runs, with its major when the choice already probed it.
struct ChosenJava {
    fs::path java;
    // Filled only for a java given by path, which is probed during the choice. For a found or
    // bundled java it is none and run_java_stretch probes it.
    std::optional<uint16_t> major;
};

// An unsuitable system java is not an error: each such case writes a log line and falls through to
// the bundled runtime at the end. The choice fails only on a cancel or when the bundled runtime
// cannot be prepared.
LaunchExpected<ChosenJava> choose_java(CommandContext& ctx, const LaunchRequest& req,
                                       const install::BuildRuntime& rt, std::string_view key) {
    uint16_t required = required_java_major(rt.java_major);
    JreChoice choice = req.jre_choice.value_or(JreChoice{});
    // A cancel kills a java that is still being probed instead of waiting for it.
    auto cancel = CancelScope::launch(ctx.state.get<LaunchCancelState>());
    auto stop = [&cancel] { return cancel.cancelled(); };
    if (choice.kind == JreChoiceKind::SystemAuto) {
        auto found = find_system_java(required, key, stop);
        // The search answers none both for "nothing suitable" and for a cancel, so the cancel is
        // told apart first; otherwise a cancelled launch would go on to unpack the bundled
        // runtime.
        if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
        if (found) return ChosenJava{*found, std::nullopt};
        eprintln("[launch_v2] SystemAuto: подходящая локальная JRE не найдена — fallback Bundled");
    } else if (choice.kind == JreChoiceKind::SystemPath) {
        std::error_code ec;
        fs::path path = choice.path;
        if (path.empty() || (static_cast<void>(fs::status(path, ec)), ec)) {
            eprintln(fmt::format("[launch_v2] SystemPath {} не существует — fallback Bundled", choice.path));
        } else if (auto probe = probe_java_properties(path, stop); cancel.cancelled()) {
            // Tested before the probe's result is read: a java killed by the cancel gives no
            // answer and would be logged below as one with an unknown major.
            return launch_fail(LaunchError::cancelled());
        } else if (!probe || probe->major == 0) {
            eprintln("[launch_v2] SystemPath major не распознан — fallback Bundled");
        } else if (!java_meets_requirement(required, key, *probe)) {
            // Example: a build that requires 8 turns down Java 17, since 1 to 8 ask for exactly
            // that major, while a build that requires 17 takes Java 21.
            eprintln(fmt::format(
                "[launch_v2] SystemPath Java {} ({}) не подходит сборке: нужна {} под {} — "
                "fallback Bundled",
                probe->major, probe->arch.value_or("arch?"), java_requirement_text(required), key));
        } else {
            return ChosenJava{path, probe->major};
        }
    }
    return ChosenJava{CV_TRY(prepare_bundled_jre(ctx.state, rt, key)), std::nullopt};
}

// Unpacks the platform's native libraries and fills `natives_dir`, and `natives_copy` when the
// usual folder was busy. Locked libraries do not end the launch; a failed extraction does.
LaunchStatus prepare_natives(CommandContext& ctx, const LaunchRequest& req, const InstallOutcome& inst,
                             JavaStretch& out) {
    progress_stage_jre_natives(ctx.state);
    auto jobs = install::platform_native_jobs(inst.build.files(), inst.build.platform_key(), inst.game_dir,
                                              native_exclusions(inst.build.runtime().version_json));
    // A job whose jar is not on disk is dropped with a log line and the launch carries on without
    // it. A failing exists check counts as missing too, because the error_code overload answers
    // false.
    std::erase_if(jobs, [](const install::NativesJob& j) {
        std::error_code ec;
        if (fs::exists(j.jar, ec)) return false;
        log_both(fmt::format("[natives] нет {} — пропущен", path_text(j.jar)));
        return true;
    });
    fs::path natives = inst.game_dir / "natives";
    // The folder for separate copies lies beside the game folder: for "builds/abc" the natives go
    // to "builds/abc/natives" and the copies to "builds/natives-runs". A game folder with no
    // parent path holds both itself.
    fs::path parent = inst.game_dir.has_parent_path() ? inst.game_dir.parent_path() : inst.game_dir;
    fs::path runs = parent / "natives-runs";
    // The lambda borrows locals by reference; that holds because the wait does not return before
    // the blocking work is over.
    auto outcome = runtime::await_blocking(
        runtime::spawn_blocking([&] { return install::extract_natives(ctx.state, runs, jobs, natives); }));
    // Two layers of failure: the outer one means the blocking task itself failed and becomes a
    // spawn error, the inner one is the extraction's own LaunchError and is passed on unchanged.
    if (!outcome) return launch_fail(LaunchError::spawn(outcome.error()));
    if (!*outcome) return std::unexpected(outcome->error());
    install::NativesOutcome& n = **outcome;
    out.natives_dir = n.dir;
    if (n.locked) {
        // Guards the copy from here, so that a later failure of the launch does not leave it
        // without an owner.
        out.natives_copy = install::NativesCopyGuard(n.dir);
        const auto& [busy, code] = *n.locked;
        launch_log(
            ctx.events, "warn",
            fmt::format("Библиотека {} занята другим процессом — запуск идёт из отдельной копии natives",
                        busy));
        // The launch continues, so this only reports the event; it goes out with the token in
        // force now, not the one the request came with.
        game::FailureReport r;
        r.stage = "INSTALL";
        r.code = "NATIVES_LOCKED";
        r.phase = "jre";
        r.server_slug = req.slug.text();
        r.message = fmt::format("занят {} (os error {}), запуск из отдельной копии", busy,
                                os_error_number_text(code));
        game::spawn_failure_report(ctx.state, std::move(r), newest_token(ctx, req.bearer));
    } else if (n.updated > 0) {
        launch_log(ctx.events, "info", fmt::format("Natives обновлены ({})", n.updated));
    } else {
        launch_log(ctx.events, "info", "Natives на месте");
    }
    progress_stage_jre_after_natives(ctx.state);
    return {};
}

// The GAME token: one mint, and a second with the newer token when the first was refused while
// the interface renewed it. Nothing here fails the launch but a cancel.
LaunchStatus start_broker(CommandContext& ctx, const LaunchRequest& req, const CancelScope& cancel,
                          JavaStretch& out) {
    // Kept in a variable because the wait after a refusal compares against the token that was
    // actually refused.
    std::string token = newest_token(ctx, req.bearer);
    CancelWatch watch(cancel);
    session::BrokerOptions opts;
    opts.cancel = watch.token();
    // Builds a fresh client for each mint attempt.
    auto client = [&ctx] { return make_client(ctx.state, ClientKind::Launch, Pins::WhenConfigured); };
    auto broker = session::start_session_broker(ctx.state, token, req.slug.text(), client(), opts);
    // Only a refusal is worth a second try, since a renewed token can cure it. Any other failure
    // goes straight to the fallback on the API token.
    if (!broker && broker.error().kind == session::MintError::Kind::Rejected) {
        switch (install::await_cancel_or_token_change(ctx, cancel, req.bearer, token)) {
            case install::TokenWait::Cancelled:
                // The text is only a filler: the cancel check below turns this case into the
                // cancelled error before it could be logged.
                broker = std::unexpected(session::MintError{{}, 0, "CANCELLED"});
                break;
            case install::TokenWait::Newer:
                log_both("[launch] mint GAME-токена: токен сменился — повтор с действующим");
                token = newest_token(ctx, req.bearer);
                broker = session::start_session_broker(ctx.state, token, req.slug.text(), client(), opts);
                break;
            case install::TokenWait::None:
                break;
        }
    }
    if (!broker) {
        // Checked only when there is no broker. If the cancel comes after a broker is up, the
        // function still succeeds, so that the caller can put the broker under its guard and then
        // stop.
        if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
        launch_log(ctx.events, "warn",
                   fmt::format("GAME-токен брокер не поднялся ({}) — API-токен", broker.error().text));
    } else {
        launch_log(ctx.events, "info", "GAME-токен брокер поднят (ноль-перезапуск активен)");
        out.broker = std::move(*broker);
    }
    return {};
}

// Works from the choice of java through the natives and the shipped jars to the broker. The broker
// comes last, so a failure in the earlier steps leaves none behind to stop.
LaunchExpected<JavaStretch> run_java_stretch(CommandContext& ctx, const LaunchRequest& req,
                                             const InstallOutcome& inst, BrokerGuard& broker_guard) {
    auto cancel = CancelScope::launch(ctx.state.get<LaunchCancelState>());
    JavaStretch out;
    progress_stage_jre_choice(ctx.state);
    auto java = CV_TRY(choose_java(ctx, req, inst.build.runtime(), inst.build.platform_key()));
    out.java = std::move(java.java);
    out.java_major = java.major;
    if (!out.java_major) {
        // Whether it reads an argument file depends on its major.
        auto probe = probe_java_properties(out.java, [&cancel] { return cancel.cancelled(); });
        // A cancel makes the probe answer none, which must not be taken for a java of unknown
        // version.
        if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
        // A major of 0 counts as not recognised and leaves the field none; game_argument_folder
        // then treats the java as one of unknown version.
        if (probe && probe->major > 0) out.java_major = probe->major;
    }
    launch_log(ctx.events, "info", fmt::format("Java: {}", path_text(out.java)));

    CV_TRY_VOID(prepare_natives(ctx, req, inst, out));

    install::log_player_resource_packs(ctx.events, inst.build.files(), inst.game_dir);
    if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
    launch_log(ctx.events, "info", "Запускаем игру");
    progress_stage_launch(ctx.state);
    out.agent_jar = CV_TRY(check_bundled_jars());
    auto cache = install::jre_cache_dir(ctx.state);
    // An unavailable cache folder is no failure here; the check then simply gets no folder to
    // compare with.
    bool in_cache = java_is_from_jre_cache(cache ? std::optional<fs::path>(*cache) : std::nullopt, out.java);
    out.environment = launch_environment_summary(out.agent_jar, out.java, inst.game_dir, in_cache);
    log_both(fmt::format("[launch] окружение: {}", out.environment));

    CV_TRY_VOID(start_broker(ctx, req, cancel, out));
    // Has to come before the cancel check below: from this line on, an early return stops the
    // broker through the guard.
    if (out.broker) broker_guard.port = out.broker->port;
    if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
    // Read after the broker step, which may have waited for a renewal of the token.
    out.api_token = newest_token(ctx, req.player.access_token);
    return out;
}

// The sign-in metadata fetched ahead for the agent; a failure only costs the agent a request.
LaunchExpected<std::optional<std::string>> prefetch_login_metadata(CommandContext& ctx,
                                                                   const CancelScope& cancel) {
    http::Client client = make_client(ctx.state, ClientKind::Default);
    std::string root = yggdrasil_api_root();
    std::string reason;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The watch is a temporary that lives until the condition is evaluated, long enough for
        // the sleep, which a cancel cuts short. With the 5 s limit per request, two failed
        // attempts and the pause take about 11 s.
        if (attempt == 2 && CancelWatch(cancel).token()->sleep_for(1s))
            return launch_fail(LaunchError::cancelled());
        auto got = read_login_metadata(client, root, cancel);
        if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
        if (got) return std::optional<std::string>(std::move(*got));
        // Overwritten by each attempt, so the warning names the last reason.
        reason = std::move(got.error());
    }
    launch_log(
        ctx.events, "warn",
        fmt::format("метаданные входа заранее не получены ({}) — authlib-injector запросит их сам", reason));
    // An empty optional is a success without metadata. The launch goes on; only a cancel is
    // returned as an error.
    return std::optional<std::string>{};
}

// The pieces of the game's command line before they are joined. `heap_mb` is the size after the
// clamp, the same number that -Xmx carries.
struct CommandLine {
    std::vector<std::string> jvm;
    std::vector<std::string> game;
    std::string main_class;
    uint32_t heap_mb = 0;
    menu_engine::B1Decision b1;
};

// Builds the JVM arguments in order: agent and session, the version file's own, heap, error file,
// then the menu engine's changes. The game arguments follow separately. The slow waits are each
// followed by a cancel check, so a cancelled launch does not reach the spawn.
LaunchExpected<CommandLine> build_command_line(CommandContext& ctx, const LaunchRequest& req,
                                               const InstallOutcome& inst, const JavaStretch& js) {
    auto cancel = CancelScope::launch(ctx.state.get<LaunchCancelState>());
    const install::BuildRuntime& rt = inst.build.runtime();
    CommandLine cl;
    LaunchPlayer player = req.player;
    // With a broker up the game's own token goes into the templates, the session text included.
    player.access_token = js.broker ? js.broker->access_token : js.api_token;
    LaunchPlaceholders ph = build_launch_placeholders(rt, inst.game_dir, js.natives_dir, player);
    auto version_jvm = substitute_placeholders(select_version_arguments(rt.version_json, "jvm"), ph);

    auto prefetched = CV_TRY(prefetch_login_metadata(ctx, cancel));
    if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());

    cl.jvm = agent_and_session_args(js.agent_jar, js.api_token, prefetched);
    cl.jvm.insert(cl.jvm.end(), version_jvm.begin(), version_jvm.end());
    uint32_t request = requested_heap_mb(req.ram_mb);
    cl.heap_mb = clamp_heap_mb(request, total_memory_bytes());
    if (cl.heap_mb != request)
        launch_log(ctx.events, "warn",
                   fmt::format("Памяти запрошено {}, но больше {} компьютер игре не отдаст: остальное нужно "
                               "Windows и самой Java",
                               format_size_gb(request), format_size_gb(cl.heap_mb)));
    // The starting heap is half the maximum by whole-number division: 4096 gives -Xms2048m and
    // -Xmx4096m.
    cl.jvm.push_back(fmt::format("-Xms{}m", cl.heap_mb / 2));
    cl.jvm.push_back(fmt::format("-Xmx{}m", cl.heap_mb));
    // The JVM's error file goes only into the launcher's own private folder; without one the JVM
    // writes it into the game folder, where the exit masks it.
    if (auto ready = game::prepare_jvm_error_folder(inst.game_dir); ready)
        cl.jvm.push_back(game::jvm_error_file_option(inst.game_dir));
    else
        log_both(fmt::format("[game] папка для файла ошибки JVM не готова: {}", ready.error()));
    // Asked for again because the metadata fetch above may have taken several seconds.
    std::string engine_token = newest_token(ctx, js.api_token);

    // The menu engine: the outcome the background channel prepared (or its fallback).
    bool b1_on = rt.b1 && rt.b1->mode == "on";
    menu_engine::UihostOutcome outcome;
    auto cache = menu_engine::uihost_cache_dir(ctx.state);
    if (!cache) {
        // Without a cache folder the runtime cannot be awaited. That is reported as a bad package
        // only for a build that has b1 on and the "uihost_channel" feature; for others the outcome
        // stays at its default.
        if (b1_on && rt.launcher_features.contains("uihost_channel")) {
            b1_log(ctx.events, "warn", fmt::format("Кэш рантайма недоступен: {}", cache.error()));
            outcome.code = "bad_package";
            outcome.message = outcome.detail = fmt::format("Кэш рантайма недоступен: {}", cache.error());
        }
    } else {
        outcome = menu_engine::await_uihost_runtime(ctx.state, engine_token, *cache, launch_uihost_deps(ctx),
                                                    uihost_build_of(rt, req.slug.text()), cl.heap_mb);
        if (outcome.message) b1_log(ctx.events, "warn", *outcome.message);
    }
    outcome = adjust_uihost_outcome(std::move(outcome), inst.menu_engine_undelivered);
    // The wait reports a cancel through this code and not as an error, so it has to be translated
    // here.
    if (outcome.code == "cancelled") return launch_fail(LaunchError::cancelled());

    std::vector<std::string> paths;
    for (const auto& f : inst.build.files()) paths.push_back(f.path);
    cl.b1 = menu_engine::decide_b1(rt, paths, inst.build.platform_key(), outcome.cef,
                                   menu_engine::epoch_millis_now());
    if (cl.b1.message) b1_log(ctx.events, "info", *cl.b1.message);
    // Runs after the heap and version arguments are in place, since it edits the finished list.
    apply_b1_and_menu_engine(cl.jvm, cl.b1, outcome, rt);
    if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());

    cl.game = substitute_placeholders(select_version_arguments(rt.version_json, "game"), ph);
    if (req.fullscreen.value_or(false)) cl.game.push_back("--fullscreen");
    if (auto server = quick_play_server(req.auto_join_server)) {
        // The flag and its value are two separate arguments.
        cl.game.push_back("--quickPlayMultiplayer");
        cl.game.push_back(*server);
    }
    cl.main_class = main_class_of(rt.version_json);
    return cl;
}

// Where the game's argument file goes: every local user can read a command line, and it would
// carry the session token. Only a java known to be older than 9 reads no argument file and gets
// the command line; one of unknown version gets the file (one that cannot read it fails its
// start visibly rather than showing the token).
LaunchExpected<std::optional<fs::path>> game_argument_folder(const JavaStretch& js) {
    // Java 8 gives none and so the command line; Java 17, or a java of unknown version, gives the
    // folder.
    if (js.java_major && *js.java_major < kFirstJavaWithArgumentFiles) {
        log_both(fmt::format(
            "[launch] Java {} не читает файл параметров — параметры игры, токен сессии тоже, переданы в "
            "командной строке",
            *js.java_major));
        return std::optional<fs::path>{};
    }
    if (!js.java_major)
        log_both(
            "[launch] версия Java не определена — параметры игры переданы файлом; Java ниже 9 его не "
            "прочтёт и не запустится");
    auto folder = argument_file_folder();
    // Ends the launch instead of falling back to the command line, which would expose the token to
    // other local users.
    if (!folder)
        return launch_fail(LaunchError::spawn(fmt::format("файл параметров игры: {}", folder.error())));
    return std::optional<fs::path>(std::move(*folder));
}

// The whole launch; answers the started game or the error that ended the launch.
LaunchExpected<LaunchResult> launch_build(CommandContext& ctx, const LaunchRequest& req) {
    // `run` stays in scope to the end of the function, so what begin_launch took is held through
    // the spawn and the registration.
    auto run = CV_TRY(begin_launch(ctx, req));
    auto inst = CV_TRY(run_install_stretch(ctx, req, *run));

    // Declared here and not inside run_java_stretch, so that a failure in the command line, the
    // argument folder or the spawn stops the broker too.
    BrokerGuard broker_guard{ctx.state, std::nullopt};
    auto js = CV_TRY(run_java_stretch(ctx, req, inst, broker_guard));
    auto cl = CV_TRY(build_command_line(ctx, req, inst, js));

    const install::BuildRuntime& rt = inst.build.runtime();
    // Failing to switch off the early window is only a warning. A success may carry a text to log,
    // or none.
    auto early = launch::apply_early_window_control(ctx.state, req.slug.text(), inst.game_dir, rt.loader,
                                                    rt.mc_version);
    if (!early)
        launch_log(ctx.events, "warn",
                   fmt::format("Заставку загрузки Forge выключить не вышло: {}", early.error()));
    else if (*early)
        launch_log(ctx.events, "info", **early);

    GameRunInfo info;
    info.slug = req.slug.text();
    info.version_label = rt.version_label;
    info.mc_version = rt.mc_version;
    info.xmx_bytes = game::xmx_from_args(cl.jvm).value_or(0);
    info.fullscreen = has_fullscreen_arg(cl.game) || options_fullscreen(inst.game_dir);
    std::optional<BrokerEnv> broker_env;
    // The token may have been renewed since the request, so these can be up to four different
    // values; the broker's token and secret are added below.
    info.secrets = {req.bearer, req.player.access_token, js.api_token, newest_token(ctx, js.api_token)};
    if (js.broker) {
        // The broker's port doubles as the launch's tag; the same number goes to
        // register_running_game after the start.
        info.launch_tag = js.broker->port;
        broker_env = BrokerEnv{js.broker->port, js.broker->secret};
        info.secrets.push_back(js.broker->access_token);
        info.secrets.push_back(js.broker->secret);
        info.handed = js.broker->handed;
    }
    auto argument_folder = CV_TRY(game_argument_folder(js));
    auto started = CV_TRY(spawn_game(ctx, path_text(js.java), cl.jvm, cl.main_class, cl.game, inst.game_dir,
                                     broker_env, js.environment, std::move(info), argument_folder));

    // The game owns the natives copy and the broker from here on.
    broker_guard.port.reset();
    // release() disarms the guard and hands the copy over to the started process's pid.
    mark_natives_owner(ctx, js.natives_copy.release(), started.pid);
    game::RunningBuild build{req.slug.text(), rt.launcher_features, cl.b1.record};
    std::optional<uint16_t> tag;
    if (js.broker) tag = js.broker->port;
    game::register_running_game(build, ctx, started.pid, tag, newest_token(ctx, js.api_token));
    // The answer carries the paths as text; the game keeps running either way.
    auto utf8 = [](const fs::path& p) { return text::is_valid_utf8(p.native()); };
    if (!utf8(js.java) || !utf8(inst.game_dir))
        return launch_fail(LaunchError::message("path contains invalid UTF-8 characters"));
    return started;
}

// Answers the started game's record with its keys in the documented order.
Result<ojson> launch_v2(const Args& a, CommandContext& ctx) {
    auto req = CV_TRY(read_launch_request(a));
    auto started = launch_build(ctx, req);
    // Turns the typed launch error into the message the command answers with.
    if (!started) return fail(launch_error_message(started.error()));
    return launch_result_json(*started);
}

// A preparation's hold on the busy lock and the active flag.
struct PreparationHold {
    LaunchCancelState& cancel;
    std::unique_lock<std::timed_mutex> busy;
    ~PreparationHold() {
        // The flag falls while the lock is still held. The other way round, a launch that took the
        // lock in between could have its own flag cleared.
        cancel.launch_active.exchange(false);
        if (busy.owns_lock()) busy.unlock();
    }
};

// Runs the install steps of a launch and describes the result without preparing a java, minting a
// GAME token or starting anything.
LaunchExpected<ojson> prepare_launch(CommandContext& ctx, const catalog::BuildSlug& slug,
                                     const std::optional<std::string>& version_label,
                                     const std::string& bearer) {
    CV_TRY_VOID(check_update_gate(ctx.state));
    auto& cancel_state = ctx.state.get<LaunchCancelState>();
    // A generation of its own: a cancel meant for an earlier launch must not stop it.
    auto cancel = CancelScope::own(cancel_state, true);
    auto busy = CV_TRY(wait_busy_lock(ctx.state));
    // From here on, each early return clears the flag and frees the lock through this object.
    PreparationHold hold{cancel_state, std::move(busy)};
    cancel_state.launch_active.exchange(true);

    auto record = CV_TRY(install::get_build_runtime(ctx, cancel, slug.text(), version_label, bearer));
    auto manifest = CV_TRY(install::get_manifest(ctx, cancel, record.manifest_url, bearer));
    // The record and the manifest are moved into the checked build, so the code below reads them
    // through `build`.
    auto build = CV_TRY(install::CheckedBuild::check(std::move(record), std::move(manifest)));
    const install::BuildRuntime& rt = build.runtime();
    const std::string& key = build.platform_key();
    CV_TRY_VOID(install::download_build_files(ctx, cancel, build));
    auto folder = CV_TRY(install::GameFolder::for_slug(ctx.state, slug));
    auto sync = CV_TRY(place_build(ctx, cancel, build, folder));
    auto natives = paths::real_dir_beneath(sync.game_dir, "natives");
    if (!natives) return launch_fail(LaunchError::io(natives.error()));
    // A build without a runtime for this platform is refused, though its files are in place by
    // now.
    auto jre = rt.jre_bundle.per_os.find(key);
    if (jre == rt.jre_bundle.per_os.end()) return launch_fail(LaunchError::jre_not_in_bundle(key));
    // The argument lists go out as the version file has them, with their placeholders not yet
    // filled in; build_command_line substitutes them in a real launch. The runtime is named by its
    // archive's hash and is not unpacked.
    return ojson{{"instance_root", path_text(sync.game_dir)},
                 {"natives_dir", path_text(*natives)},
                 {"jre_archive_sha256", jre->second.sha256_hex},
                 {"main_class", main_class_of(rt.version_json)},
                 {"jvm_args", select_version_arguments(rt.version_json, "jvm")},
                 {"game_args", select_version_arguments(rt.version_json, "game")}};
}

// Answers the preparation's record with its keys in the documented order.
Result<ojson> prepare_launch_v2(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto version_label = CV_TRY(a.opt_text("versionLabel"));
    std::string bearer = CV_TRY(a.text("bearer"));
    // The slug is checked before it is used for a request or a folder; the version label may be
    // absent.
    auto checked = CV_TRY(catalog::BuildSlug::check(slug));
    return to_command_result(prepare_launch(ctx, checked, version_label, bearer));
}

}  // namespace

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(pipeline) {
    using namespace corvesta::launch;
    // Both run as tasks, since they wait for the network, the disk and the busy lock.
    t.add("launch_v2", CommandMode::Task, launch_v2);
    t.add("prepare_launch_v2", CommandMode::Task, prepare_launch_v2);
}
