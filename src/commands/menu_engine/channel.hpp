// Menu-engine delivery for a launch: outcome and status events, the runtime preparation with its
// trust state, the registry of running preparations and the readiness wait. Task runtime: the
// waits and the preparation block their worker (the pool grows), the sinks may be called from
// any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/menu_engine/package.hpp"
#include "commands/menu_engine/resumable_download.hpp"
#include "core/app_state.hpp"
#include "core/event_sink.hpp"
#include "core/shared_state.hpp"
#include "platform/json.hpp"
#include "platform/net/http.hpp"

namespace corvesta::menu_engine {

using namespace std::chrono_literals;

struct UihostOutcome {
    std::vector<std::string> jvm_properties;
    std::optional<std::string> cef;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    std::optional<std::string> code;
    bool ready = false;
};

// Payload of "launcher://uihost-progress".
struct UihostProgress {
    std::string phase;  // "download", "unpack", "ready", "failed"
    std::optional<uint64_t> done;
    std::optional<uint64_t> total;
    std::optional<std::string> code;
    std::optional<std::string> why;
};
ojson uihost_progress_json(const UihostProgress& p);

inline constexpr std::string_view kUihostProgressEvent = "launcher://uihost-progress";

using UihostLogSink = std::function<void(std::string_view level, std::string_view message)>;
using UihostProgressSink = std::function<void(const UihostProgress&)>;

// A failure report of the delivery: stage "INSTALL", code "UIHOST_<CODE>", phase "uihost".
struct UihostFailureReport {
    std::string stage;
    std::string code;
    std::string phase;
    std::string message;
    std::string server_slug;
    std::optional<std::string> token;  // none when blank
};
using UihostReportSink = std::function<void(const UihostFailureReport&)>;

// Download progress that reaches the sink only when the whole percentage changes.
class PercentProgress {
  public:
    explicit PercentProgress(UihostProgressSink sink) : sink_(std::move(sink)) {}
    void operator()(uint64_t done, uint64_t total);

  private:
    UihostProgressSink sink_;
    int64_t last_ = -1;
};

// Where machine facts are read: /proc/meminfo, /proc/mounts, /etc/os-release under `root`.
// Deadlines of the delivery; tests shorten them.
struct UihostTimings {
    std::chrono::milliseconds precheck = 10s;
    std::chrono::milliseconds wait = 300s;
    std::chrono::milliseconds tick = 100ms;
    std::chrono::milliseconds lock = 600s;
    std::chrono::milliseconds lock_retry = 50ms;
    std::chrono::milliseconds stall = 60s;
};

// What the delivery needs of the rest of the launcher.
struct UihostDeps {
    UihostLogSink log;
    UihostProgressSink progress;
    UihostReportSink report;  // failure reports; none: not sent
    // Mirror candidates of an archive address, in order, never empty.
    std::function<std::vector<std::string>(const std::string&)> mirrors;
    // The preparation's HTTP client (always set).
    std::function<http::Client()> download_client;
    MachineFacts machine;
    UihostTimings timings;
    // A launch cancelled by the player (`LaunchCancelState`); none: never.
    std::function<bool()> cancelled;
    // The key package manifests are checked against.
    std::string release_key_hex{built_in_release_key_hex()};
    // The launch this delivery serves (its generation); 0: none. A package that failed is
    // prepared, reported and shown as failed once per launch.
    uint64_t launch = 0;
};

// AppState record: the release key of this process's deliveries. Only the command shell's
// "--uihost-release-key" replaces the built-in one.
struct UihostReleaseKey {
    std::mutex m;
    std::string hex{built_in_release_key_hex()};
};
std::string uihost_release_key(AppState& state);
void set_uihost_release_key(AppState& state, std::string hex);

// The launcher's own wiring: progress to the event sink, "[b1] …" log lines, CDN mirrors and the
// download client. The launch fills in `report`, `cancelled` and its own log sink.
UihostDeps default_uihost_deps(AppState& st, EventSink& events);

// Ready outcome with the four JVM properties and the memory warning.
UihostOutcome uihost_jvm_properties(std::string_view cef, const std::filesystem::path& root,
                                    std::string_view platform, uint32_t heap_mib,
                                    const MachineFacts& machine = {});
// "PRETTY_NAME" of os-release, else "unknown".
std::string os_build_name_from(std::string_view os_release);
std::optional<std::string> memory_warning(uint64_t total_mib, uint32_t heap_mib);

// Not-ready outcome for a failure, with its report sent.
UihostOutcome uihost_fallback(const UihostDeps& deps, std::string_view token, std::string_view slug,
                              std::string_view code, std::string_view text);
std::optional<UihostProgress> uihost_status_of(const UihostOutcome& o);

// ---- Free-space rule ----

struct MountEntry {
    std::string source;
    std::string mount_point;
    std::string type;
};
std::vector<MountEntry> parse_mount_table(std::string_view text);
struct MountSpace {
    uint64_t total = 0;
    uint64_t available = 0;
};
using MountStat = std::function<std::optional<MountSpace>(const std::string& mount_point)>;
// Whether `needed` bytes fit on the mount that holds the folder (no matching mount: yes).
bool enough_space(const std::filesystem::path& folder, uint64_t needed, const std::vector<MountEntry>& mounts,
                  const MountStat& stat);
bool enough_space(const std::filesystem::path& folder, uint64_t needed, const MachineFacts& machine);

// ---- Registry of running preparations ----

// A single-value broadcast channel: the preparation sends at most one outcome, every waiter sees
// it (or learns that the sender is gone).
class OutcomeChannel {
  public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<UihostOutcome> value;
        bool sender_alive = true;
        int receivers = 0;
    };
    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<Shared> s);
        Receiver(const Receiver& o) : Receiver(o.s_) {}
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();
        enum class Wake { Value, Gone, Tick };
        // Waits at most `d` for a value or the sender's end.
        Wake wait_for(std::chrono::milliseconds d, UihostOutcome& out);

      private:
        std::shared_ptr<Shared> s_;
    };
    class Sender {
      public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Sender(Sender&&) = default;
        Sender(const Sender&) = delete;
        ~Sender();
        int receivers() const;
        void send(UihostOutcome o);

      private:
        std::shared_ptr<Shared> s_;
    };
    static std::pair<Sender, Receiver> make();
};

// `UihostPrepareRegistry`: one entry per (cache folder, runtime key) while its preparation runs.
// The detached preparations hold it by a shared pointer, so it outlives its owner if need be.
struct UihostPrepareRegistry {
    struct Entries {
        std::mutex m;
        std::map<std::pair<std::filesystem::path, std::string>, OutcomeChannel::Receiver> entries;
        size_t started = 0;  // preparations started in this process
        // The failure a launch already settled: later waits of that launch answer it as it is.
        std::optional<std::pair<uint64_t, UihostOutcome>> launch_failure;
    };
    std::shared_ptr<Entries> shared = std::make_shared<Entries>();
};

// The readiness wait; never fails. Emits the outcome's status record once before answering.
UihostOutcome await_uihost_runtime(AppState& state, std::string_view token,
                                   const std::filesystem::path& cache_folder, const UihostDeps& deps,
                                   const UihostBuild& build, uint32_t heap_mib);

// At a launch's start: prepares the runtime in the background when the build asks for the new
// menu; logs whether it became ready.
void start_uihost_channel(AppState& state, const UihostBuild& build, UihostDeps deps);

}  // namespace corvesta::menu_engine
