// Menu-engine files on disk against their signed manifest: tree checks, file digests and the
// trust record of a runtime folder; any thread (synchronous, no state beyond one call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/menu_engine/package.hpp"
#include "platform/result.hpp"

namespace corvesta::menu_engine {

struct FileStamp {
    uint64_t size = 0;
    uint64_t mtime_s = 0;
    uint32_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

using FileStamps = std::map<std::string, FileStamp>;

inline constexpr std::string_view kTrustFileName = ".cv-trust.json";

// SHA-256 of a file's content in lower-case hex.
Result<std::string> sha256_file(const fs::path& p);

// Compares an installed runtime root with the manifest, never following links. Answers a stamp
// per manifest file, or every problem joined with "; ".
Result<FileStamps> verify_runtime_tree(const fs::path& root, const PackageManifest& manifest);

// Finishes a strict unpack: completeness, then the package's links under strict target rules.
// Answers every problem (empty when the tree is sound); takes over ctx.problems.
std::vector<std::string> verify_unpacked_tree(UnpackContext& ctx);

struct TrustState {
    uint64_t v = 1;
    uint64_t last_full_ms = 0;
    std::optional<std::string> thumbprint;
    FileStamps files;
};

// Reads ".cv-trust.json" of a runtime folder; nullopt when missing or unreadable.
std::optional<TrustState> read_trust_state(const fs::path& runtime_folder);
std::string trust_state_json(const TrustState& t);

// The quick check: a recent full verification with the same thumbprint and file stamps;
// executables and shared libraries are hashed again.
bool runtime_is_trusted(const fs::path& runtime_folder, const PackageManifest& manifest,
                        const std::optional<std::string>& thumbprint, uint64_t now_ms);
bool runtime_is_trusted(const fs::path& runtime_folder, const PackageManifest& manifest,
                        const std::optional<std::string>& thumbprint);

// Records a full verification; errors are ignored.
void write_trust_state(const fs::path& runtime_folder, const std::optional<std::string>& thumbprint,
                       const FileStamps& stamps);

// The signing certificate's thumbprint must look like a SHA-1.
Status check_thumbprint(const fs::path& runtime_root, const PackageManifest& manifest,
                        const std::optional<std::string>& thumbprint);

// A thumbprint that is missing or blank after trimming counts as none; otherwise kept as given.
std::optional<std::string> effective_thumbprint(const std::optional<std::string>& given);

}  // namespace corvesta::menu_engine
