// The benchmark's CDN: serves the generated blobs over loopback HTTP from memory, with an
// optional delay before every answer. Built on cpp-httplib like the test fakes, but with a
// thread per connection and long-lived connections, so that the clients, not the server, are
// what the benchmark measures.
//
//   bench-cdn --dir DATA/blobs [--latency-ms N]   prints "PORT\n" and serves until killed
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::string dir;
    int latency_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--latency-ms")
            latency_ms = std::stoi(argv[i + 1]);
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: bench-cdn --dir DIR [--latency-ms N]\n");
        return 2;
    }
    auto* blobs = new std::map<std::string, std::string>();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        (*blobs)["/blobs/" + fs::relative(e.path(), dir).string()] = ss.str();
    }
    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(256); };
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(60);
    svr.Get(R"(/blobs/.*)", [blobs, latency_ms](const httplib::Request& req, httplib::Response& res) {
        if (latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
        auto it = blobs->find(req.path);
        if (it == blobs->end()) {
            res.status = 404;
            return;
        }
        const std::string* body = &it->second;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t off, size_t len, httplib::DataSink& sink) {
                                     return sink.write(body->data() + off, std::min<size_t>(len, 1 << 20));
                                 });
    });
    int port = svr.bind_to_any_port("127.0.0.1");
    std::printf("%d\n", port);
    std::fflush(stdout);
    svr.listen_after_bind();
    return 0;
}
