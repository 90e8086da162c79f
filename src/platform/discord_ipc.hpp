// A small client for Discord's local rich-presence socket (framing, handshake, SET_ACTIVITY);
// one connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvesta::discord {

enum class Opcode : uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// Header (opcode, length; both little-endian 32-bit) followed by the JSON text.
std::string encode_frame(Opcode op, std::string_view payload);

// Where Discord may listen: "discord-ipc-0".."9" in $XDG_RUNTIME_DIR (else TMPDIR, TMP, TEMP,
// /tmp), also inside the Flatpak and Snap sandboxes' folders.
std::vector<std::filesystem::path> candidate_sockets();

struct Activity {
    std::string state, details;
    int64_t start = 0;  // seconds since the epoch
};

class Connection {
  public:
    // Opens the first socket that answers and completes the handshake for the application id.
    static Result<std::unique_ptr<Connection>> connect(std::string_view app_id);
    ~Connection();
    Connection(const Connection&) = delete;

    Status set_activity(const Activity& a);
    Status clear_activity();
    // Tells Discord that the connection ends and shuts the socket down; errors are ignored.
    void close();

  private:
    explicit Connection(files::HeldFile fd) : fd_(std::move(fd)) {}
    Status send_frame(Opcode op, std::string_view payload);
    Result<std::pair<Opcode, json>> read_frame();
    Status command(const json& args_and_cmd);
    files::HeldFile fd_;
};

}  // namespace corvesta::discord
