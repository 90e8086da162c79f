/*
 * Checks the exact bytes of a frame and the order in which socket paths are listed for a given
 * environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/discord_ipc.hpp"
#include "support/scoped_env.hpp"

using namespace corvesta::discord;

TEST(DiscordIpc, FrameHeaderIsLittleEndianOpcodeAndLength) {
    std::string f = encode_frame(Opcode::Frame, R"({"a":1})");
    // Two 32-bit numbers make the 8 header bytes; the JSON text adds 7.
    ASSERT_EQ(f.size(), 8u + 7u);
    EXPECT_EQ(f.substr(0, 8), std::string("\x01\x00\x00\x00\x07\x00\x00\x00", 8));
    EXPECT_EQ(f.substr(8), R"({"a":1})");
    EXPECT_EQ(encode_frame(Opcode::Close, "").substr(0, 4), std::string("\x02\x00\x00\x00", 4));
}

TEST(DiscordIpc, SocketCandidates) {
    corvesta::test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    auto c = candidate_sockets();
    // Three folders times ten socket numbers, grouped by folder, so entries 0, 10 and 20 each
    // start a folder at number 0.
    ASSERT_EQ(c.size(), 30u);
    EXPECT_EQ(c.front(), "/run/user/1000/discord-ipc-0");
    EXPECT_EQ(c[9], "/run/user/1000/discord-ipc-9");
    EXPECT_EQ(c[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
    EXPECT_EQ(c[20], "/run/user/1000/snap.discord/discord-ipc-0");
    env.set("XDG_RUNTIME_DIR", std::nullopt)
        .set("TMPDIR", std::nullopt)
        .set("TMP", std::nullopt)
        .set("TEMP", std::nullopt);
    EXPECT_EQ(candidate_sockets().front(), "/tmp/discord-ipc-0");
}
