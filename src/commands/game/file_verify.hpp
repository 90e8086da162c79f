// The file check a player asks for: the requests (request_file_verify, or a game's "verify"
// action) that the next launch of a build honours, and the check of the build's jars and zips
// against its manifest; any thread (the check blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/game/actions.hpp"
#include "commands/install/manifest.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::game {

// File-verify requests; called with st.m held.
bool file_verify_requested(GameActionState& st, std::string_view slug, Clock::time_point now);
void clear_file_verify_request(GameActionState& st, std::string_view slug);

// `request_file_verify` ("slug").
Result<json> request_file_verify(const Args& a, CommandContext& ctx);

struct VerifySummary {
    uint64_t hashed = 0;
    uint64_t removed = 0;
    uint64_t blobs_removed = 0;
    uint64_t failed = 0;
};

// Hashes the build's jars and zips under mods/, coremods/ and libraries/ against the manifest
// and deletes damaged ones (and their damaged cached blobs). Blocking.
VerifySummary verify_game_files(const std::filesystem::path& instance_root,
                                const std::filesystem::path& blob_dir,
                                const std::vector<install::FileEntry>& files);

}  // namespace corvesta::game
