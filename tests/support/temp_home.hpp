// A temporary HOME with XDG folders for one test; test thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace corvesta::test {

namespace fs = std::filesystem;

class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path data_home() const { return home() / ".local/share"; }
    fs::path config_home() const { return home() / ".config"; }
    fs::path cache_home() const { return home() / ".cache"; }
    // The launcher's default data directory under this home.
    fs::path data_dir() const { return data_home() / "Corvesta"; }

    // Environment for a child process (HOME, XDG_*, PATH, TMPDIR...) plus extra entries.
    std::map<std::string, std::string> env() const;
    // Points this process's own environment at the home (for unit tests of the core).
    void apply_to_process() const;

  private:
    fs::path root_;
};

// Writes a file, creating its parents.
void write_text(const fs::path& p, const std::string& text);
std::string read_text(const fs::path& p);

}  // namespace corvesta::test
