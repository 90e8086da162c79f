// The load model of a running game: readiness rules, the "launcher://game-load" snapshot, the
// readiness ticker thread "game-load", the game's own ready signal; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/game/run_state.hpp"

namespace corvesta::game {

// Median of the values (the two middle ones averaged, rounded down); none for no values.
std::optional<uint64_t> median_load_ms(std::vector<uint64_t> values);

// The last parseable "-Xmx…" of the JVM arguments in bytes.
std::optional<uint64_t> xmx_from_args(const std::vector<std::string>& jvm_args);

// The readiness rules (loader, sound, time-out) at t; none while the game still loads.
std::optional<ReadySource> decide_readiness(const LoadState& s, uint64_t t);

// The "launcher://game-load" payload of the state at now_ms.
ojson load_snapshot(const LoadState& s, uint64_t now_ms, const LoadSample& sample,
                    const std::optional<ExpectedLoad>& expected);

// The run record of a ready state; none for a run made ready by the time-out.
std::optional<LoadRun> load_run_of(const LoadState& s);

// Runs once per monitor: the last "launcher://game-load", "launcher://game-ready", the log line
// and the run appended to the load history.
void game_ready(GameMonitor& m, ReadySource source, uint64_t ready_ms);

// Starts the readiness ticker: it samples the game every 500 ms, the first time at once, and
// decides readiness; it ends by itself with the run. Answers why its thread did not start.
Status start_game_load_ticker(std::shared_ptr<GameMonitor> m);

// The session broker's "POST /game/ready" for the broker on port `tag`.
void on_game_ready_signal(AppState& state, uint16_t tag);
// Routes the brokers' ready signals of `state` to on_game_ready_signal.
void listen_for_game_ready(AppState& state);

}  // namespace corvesta::game
