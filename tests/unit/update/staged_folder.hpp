// A complete staged launcher folder on disk, for the layout and tidying tests; test thread.
#pragma once

#include <string>

#include <fmt/format.h>

#include "commands/update/layout.hpp"
#include "support/temp_home.hpp"

namespace corvesta::test {

// A staged folder for `version` with a marker that matches its files.
inline fs::path make_staged(const fs::path& root, const std::string& version, const std::string& sha = "") {
    fs::path dir = root / ("app-" + version);
    write_text(dir / "Corvesta", "#!/bin/sh\n");
    write_text(dir / "lib/x.so", "12345");
    auto t = update::staged_dir_totals(dir);
    write_text(dir / ".cv-staged", fmt::format("sha256={}\nfiles={}\nbytes={}\n", sha, t->files, t->bytes));
    return dir;
}

}  // namespace corvesta::test
