// Game folders of servers: the one slug-to-folder rule, folder measuring and removal, and the
// commands instance_info and delete_instance; any thread (file work on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::catalog {

namespace fs = std::filesystem;

// Whether a trimmed slug is one safe folder name: not empty, not "." or "..", no '/', ':', '\' or
// NUL, no final '.', and no reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 before the
// first '.', any letter case). Answers the refusal text otherwise.
Status check_instance_slug(std::string_view trimmed);

// A slug as a command received it, once it has passed the same rule (trimmed first). Every command
// that puts a slug into a request checks it before the request: a "." or ".." segment would be
// folded away by the client and the request would reach another address. The check is the only
// way to make one, so whatever is handed one needs no second check.
class BuildSlug {
  public:
    // Answers check_instance_slug's refusal text for a refused slug.
    static Result<BuildSlug> check(std::string_view received);
    // As the command received it: for requests and log lines.
    const std::string& text() const { return text_; }
    // Trimmed: the build's folder name below "instances".
    std::string_view folder_name() const;

  private:
    explicit BuildSlug(std::string received) : text_(std::move(received)) {}
    std::string text_;
};

// <data_dir>/instances/<trimmed slug>, after the checks above. Every command that turns a slug into
// a path goes through here (or through instance_dir_for_slug), so no slug can leave "instances".
Result<fs::path> instance_dir_in(const fs::path& data_dir, std::string_view slug);

// The instance folder in the effective data directory (`instance_dir_for_slug`): of a slug the
// command checked, or of one it checks here.
Result<fs::path> instance_dir_for_slug(AppState& st, const BuildSlug& slug);
Result<fs::path> instance_dir_for_slug(AppState& st, std::string_view slug);

struct DirTotals {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

// Sizes and count of the files under a folder; symbolic links inside are neither counted nor
// followed, unreadable entries are skipped. A folder that cannot be listed gives zeros.
DirTotals dir_size_and_count(const fs::path& dir);

}  // namespace corvesta::catalog
