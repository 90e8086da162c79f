// The data folder against a move of it: the move holds the launch busy lock, and the commands
// that write into the data folder without that lock (the interface's download, update staging,
// menu-engine preparation) hold a use, so a move and such a write never overlap; any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

#include "core/app_state.hpp"
#include "platform/result.hpp"

namespace corvesta {

inline constexpr std::string_view kDataDirMovingText = "Идёт перенос папки данных — дождитесь его окончания";
inline constexpr std::string_view kDataDirBusyText =
    "Сначала дождитесь окончания установки или запуска — пока они идут, файлы переносить нельзя";

// A write into the data folder in progress; ends when dropped.
class DataDirUse {
  public:
    DataDirUse(DataDirUse&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
    DataDirUse& operator=(DataDirUse&&) = delete;
    ~DataDirUse();

  private:
    friend Result<DataDirUse> use_data_dir(AppState& st);
    explicit DataDirUse(AppState* st) : st_(st) {}
    AppState* st_;
};

// Refused with kDataDirMovingText while a move runs.
Result<DataDirUse> use_data_dir(AppState& st);

// A move of the data folder in progress: it holds the launch busy lock and keeps new uses out.
class DataDirMove {
  public:
    DataDirMove(DataDirMove&& o) noexcept;
    DataDirMove& operator=(DataDirMove&&) = delete;
    ~DataDirMove();

  private:
    friend Result<DataDirMove> begin_data_dir_move(AppState& st);
    DataDirMove(AppState* st, std::unique_lock<std::timed_mutex> busy) : st_(st), busy_(std::move(busy)) {}
    AppState* st_;
    std::unique_lock<std::timed_mutex> busy_;
};

// Refused with kDataDirBusyText while a launch, a preparation, a game-folder deletion, an install
// run or a use holds the data folder.
Result<DataDirMove> begin_data_dir_move(AppState& st);

// The launch busy lock for a launch, a preparation or a game-folder deletion. A move holds that
// lock for as long as it copies (minutes to another disk), so while one runs the request is refused
// at once with kDataDirMovingText rather than left to wait and fail naming an install. Otherwise
// the lock is waited for up to `wait`; a lock that came in time is answered owned, one that did not
// unowned (the caller says who holds it).
Result<std::unique_lock<std::timed_mutex>> lock_busy_unless_moving(AppState& st,
                                                                   std::chrono::milliseconds wait);

}  // namespace corvesta
