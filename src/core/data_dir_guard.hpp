// The data folder against a move of it: the move holds the launch busy lock, and the commands
// that write into the data folder without that lock (the interface's download, update staging,
// menu-engine preparation) hold a use, so a move and such a write never overlap; any thread.
#pragma once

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

}  // namespace corvesta
