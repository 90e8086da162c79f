// Reading the game's standard output and error: the "[cv-load] " load lines and loader markers
// that move the load model, crash and stop lines, the 200-line tail and "launcher://mc-stdout".
// The readers run on their own threads; the text operations on any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game/run_state.hpp"
#include "commands/session/handed_secrets.hpp"

namespace corvesta::game {

inline constexpr size_t kTailLines = 200;
inline constexpr size_t kPendingCrashLines = 400;
// Longest part of one output line that is kept; the rest of that line is dropped.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// The secrets of one launch (the access token, the GAME token, the broker secret): whatever
// the launcher records of the run must not hold them.
using LaunchSecrets = std::vector<std::string>;

struct SeenCrash {
    std::optional<std::string> report_path;
    Clock::time_point at;
    bool repeated = false;
};

struct CrashNotice {
    std::optional<std::string> report_path;
    std::optional<std::string> report_text;
    Clock::time_point at;
};

// Shared by both readers, the crash watcher and the exit watcher of one run.
struct GameOutputState {
    std::mutex m;
    std::deque<std::string> output_tail;
    std::vector<SeenCrash> seen_crashes;
    std::optional<std::string> saved_report_path;
    std::optional<Clock::time_point> stopping_at;
    std::optional<Clock::time_point> exited_at;
    // Set before the run's threads start and never changed, so read without the lock.
    LaunchSecrets secrets;
    // What the game's broker has handed it, growing while the game runs (a renewed GAME token
    // reaches the game after it started); none without a broker.
    std::shared_ptr<const session::HandedSecrets> handed;
    // Run once, at the game's exit: what the run left for its JVM goes then at the latest.
    std::function<void()> on_exit;
};

// The run's own secrets and all its broker handed out by now, in the forms masking takes.
LaunchSecrets run_secrets(const GameOutputState& out);

// Runs (and drops) the run's `on_exit`, when it is still there.
void game_exited(GameOutputState& out);

// Unbounded channel from the readers to the crash watcher; closed once every sender is gone.
class CrashChannel {
  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<CrashChannel> ch);
        Sender(Sender&& o) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender();
        void send(CrashNotice n) const;

      private:
        std::shared_ptr<CrashChannel> ch_;
    };

    enum class Recv { Item, Closed, Timeout };
    // Waits until `deadline` for the next notice.
    Recv receive(CrashNotice& out, Clock::time_point deadline);
    std::optional<CrashNotice> try_receive();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<CrashNotice> items_;
    int senders_ = 0;
};

struct PendingCrashText {
    Clock::time_point at;
    std::vector<std::string> lines;
};

// Applies a load line or a loader marker to the monitor; answers what continues down the
// pipeline (none: the line is consumed).
std::optional<std::string> parse_load_line(GameMonitor& m, const std::string& line);

// The stage a loader marker begins, if the text is one.
std::optional<uint8_t> classify_load_marker(std::string_view text);

std::vector<CrashNotice> classify_log_line(std::optional<PendingCrashText>& pending,
                                           std::vector<SeenCrash>& seen, std::string_view line,
                                           Clock::time_point now);
std::optional<std::string> crash_report_path(std::string_view line);
bool is_stopping_line(std::string_view line);
std::string_view strip_log_tag(std::string_view text);

// White space by Unicode rules, for the load-line and marker trims.
std::string_view trim_unicode(std::string_view s);

// Thread body of "stdout" and "stderr": reads `fd` to its end; closes it however it ends.
void game_output_reader(const CommandContext& app, std::string stream, int fd, std::shared_ptr<GameMonitor> m,
                        std::shared_ptr<GameOutputState> out, CrashChannel::Sender tx);

}  // namespace corvesta::game
