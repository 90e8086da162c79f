// fakenet: a local fake of the backend and the CDN for manual runs beside the launcher.
//
//   build/bin/fakenet --config FILE
//
// FILE (JSON; relative paths are taken from the file's folder):
//   {
//     "caFile": "fakenet-ca.pem",            // the test CA is written here (for --trust-anchors)
//     "servers": [
//       { "name": "api", "tls": false,
//         "hosts": ["api.corvesta.net"],     // prints --connect-to rules for these names (port 443)
//         "routes": [
//           {"method": "GET", "path": "/api/v2/servers/catalog", "file": "catalog.json"},
//           {"method": "POST", "path": "/api/v1/yggdrasil/authserver/authenticate",
//            "status": 403, "json": {"error": "ForbiddenOperationException"}},
//           {"method": "GET", "path": "/slow", "body": "x", "delayMs": 3000},
//           {"method": "POST", "prefix": "/api/v1/launcher/failures", "status": 204, "record": true},
//           {"prefix": "/files/", "dir": "files"} ],
//         // a working account service (captcha, password, browser sign-in; see account.hpp),
//         // answered before the routes above
//         "account": {"username": "demo", "password": "demo", "session": "authenticate.json"} },
//       { "name": "cdn", "tls": true, "cdn": true, "blobDirs": ["blobs"],
//         "hosts": ["cdn.corvesta.net"] } ] }
//
// Prints one JSON line per server ({"name", "origin", "connectTo"}) and serves until SIGINT or SIGTERM.
// A route with "record" also prints each request it answers: {"request": {"method", "path", "body"}}.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "fakenet/account.hpp"
#include "fakenet/fakenet.hpp"

using namespace corvesta::fakenet;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Reply reply_of(const json& r, const fs::path& base) {
    Reply out;
    out.status = r.value("status", 200);
    if (r.contains("json")) {
        out = Reply::json(r["json"], out.status);
    } else if (r.contains("file")) {
        fs::path f = base / r["file"].get<std::string>();
        out = Reply::bytes(read_all(f), out.status);
        if (f.extension() == ".json") out.content_type = "application/json";
    } else {
        out = Reply::text(r.value("body", std::string()), out.status);
    }
    if (r.contains("contentType")) out.content_type = r["contentType"].get<std::string>();
    if (r.contains("headers"))
        for (const auto& [k, v] : r["headers"].items()) out.headers.emplace_back(k, v.get<std::string>());
    out.delay = milliseconds(r.value("delayMs", 0));
    return out;
}

void print_request(const Seen& seen) {
    static std::mutex m;
    std::lock_guard lk(m);
    std::printf("%s\n", json{{"request", {{"method", seen.method}, {"path", seen.path}, {"body", seen.body}}}}
                            .dump(-1, ' ', false, json::error_handler_t::replace)
                            .c_str());
    std::fflush(stdout);
}

int run(const fs::path& config) {
    json cfg = json::parse(read_all(config));
    fs::path base = fs::absolute(config).parent_path();
    fs::path ca = base / cfg.value("caFile", std::string("fakenet-ca.pem"));
    pki().write_ca(ca);
    std::printf("%s\n", json{{"caFile", ca.string()}}.dump().c_str());
    std::vector<std::unique_ptr<Server>> servers;
    for (const auto& s : cfg.at("servers")) {
        bool tls = s.value("tls", false);
        std::unique_ptr<Server> srv;
        if (s.value("cdn", false)) {
            auto c = tls ? std::make_unique<Cdn>(Tls) : std::make_unique<Cdn>();
            if (s.contains("blobDirs"))
                for (const auto& d : s["blobDirs"]) c->add_blob_dir(base / d.get<std::string>());
            srv = std::move(c);
        } else {
            srv = tls ? std::make_unique<Server>(Tls) : std::make_unique<Server>();
        }
        if (s.contains("routes")) {
            for (const auto& r : s["routes"]) {
                if (r.contains("dir")) {
                    srv->serve_dir(r.value("prefix", std::string("/")), base / r["dir"].get<std::string>());
                } else if (r.contains("prefix")) {
                    Reply rep = reply_of(r, base);
                    bool record = r.value("record", false);
                    srv->on_prefix(r.value("method", std::string("GET")), r["prefix"].get<std::string>(),
                                   [rep, record](const Seen& seen) {
                                       if (record) print_request(seen);
                                       return rep;
                                   });
                } else {
                    srv->reply(r.value("method", std::string("GET")), r.at("path").get<std::string>(),
                               reply_of(r, base));
                }
            }
        }
        if (s.contains("account")) {
            const json& a = s["account"];
            Account account;
            account.username = a.at("username").get<std::string>();
            account.password = a.at("password").get<std::string>();
            account.session = json::parse(read_all(base / a.at("session").get<std::string>()));
            serve_account(*srv, std::move(account));
        }
        json rules = json::array();
        if (s.contains("hosts"))
            for (const auto& h : s["hosts"]) rules.push_back(srv->connect_to(h.get<std::string>()));
        std::printf(
            "%s\n",
            json{{"name", s.value("name", std::string())}, {"origin", srv->origin()}, {"connectTo", rules}}
                .dump()
                .c_str());
        servers.push_back(std::move(srv));
    }
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Block the stop signals before any server thread starts, so that sigwait receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (argc != 3 || std::string(argv[1]) != "--config") {
        std::fputs("usage: fakenet --config FILE\n", stderr);
        return 2;
    }
    try {
        return run(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fakenet: %s\n", e.what());
        return 1;
    }
}
