// fakenet-ctl: a fakenet server steered over standard input, for test programs that are not C++.
//
//   build/bin/fakenet-ctl [--tls]
//
// Prints {"origin": "http://127.0.0.1:PORT"} and then answers one JSON line per request line:
//   {"id":1,"op":"route","method":"GET","path":"/x","reply":{...}}       a fixed answer
//   {"id":2,"op":"route","method":"POST","path":"/y","replies":[{...},...]} successive answers,
//                                                                         the last one repeats
//   {"id":3,"op":"route",...,"prefix":true}                               path is a prefix
//   {"id":4,"op":"route",...,"bodyHas":{"/launcher/totpCode":"123456"}}   only when the JSON
//                                                                         body holds these values
//   {"id":5,"op":"unroute","method":"GET","path":"/x"}                    drops that path's routes
//   {"id":6,"op":"requests"}                                              what arrived, in order
//   {"id":7,"op":"clearRequests"}
// A reply: {"status":200, "json":<value>} or {"status":..,"body":"text","contentType":".."},
// optional "delayMs" and "headers". The newest matching route answers; none: 404.
// Answers {"id":N,"ok":...} or {"id":N,"err":"text"}. Ends when standard input closes.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakenet/fakenet.hpp"

using namespace corvesta::fakenet;

namespace {

// Requests on standard input edit a list of Route entries, and a single catch-all handler on the
// server picks its answers from that list. main parses the lines and passes objects to
// Steered::handle, which changes the list or reads the server's log, while the server calls
// Steered::answer for arriving requests. Both sides share routes_ under m_, so routes can come and
// go while the server runs. reply_of builds a Reply before that lock is taken; a field of the
// wrong type throws, and main turns that into an err line.
Reply reply_of(const json& r) {
    int status = r.value("status", 200);
    // "json" wins when "body" is given too, and with neither the reply is empty text. The content
    // type is set afterwards, so it replaces whatever the factory chose.
    Reply out = r.contains("json") ? Reply::json(r["json"], status)
                                   : Reply::text(r.value("body", std::string()), status);
    if (r.contains("contentType")) out.content_type = r["contentType"].get<std::string>();
    if (r.contains("headers"))
        for (const auto& [k, v] : r["headers"].items()) out.headers.emplace_back(k, v.get<std::string>());
    out.delay = milliseconds(r.value("delayMs", 0));
    return out;
}

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    json body_has;  // JSON pointer -> value
    std::vector<Reply> replies;
    // Requests answered so far, which selects the next reply; changed only under Steered's mutex.
    size_t served = 0;

    bool matches(const Seen& s) const {
        if (method != "*" && method != s.method) return false;
        // A plain string prefix, not a path segment: "/x" with prefix set also matches "/xy".
        if (prefix ? !s.path.starts_with(path) : s.path != path) return false;
        if (body_has.empty()) return true;
        json body = s.json_body();
        if (!body.is_object()) return false;
        for (const auto& [ptr, want] : body_has.items()) {
            json::json_pointer p(ptr);
            // contains comes first because at throws on a missing pointer. The comparison is by
            // JSON value, so a wanted "123456" does not match the number 123456.
            if (!body.contains(p) || body.at(p) != want) return false;
        }
        return true;
    }
};

class Steered {
  public:
    explicit Steered(bool tls) {
        srv_ = tls ? std::make_unique<Server>(Tls) : std::make_unique<Server>();
        // The route is chosen per request inside answer, so adding or dropping one needs no change
        // to the server. The handler keeps this; the mutex member already stops the object from
        // being copied or moved.
        srv_->on_prefix("*", "/", [this](const Seen& s) { return answer(s); });
    }

    std::string origin() const { return srv_->origin(); }

    // Returns the value for "ok" and reports failures by throwing, including a missing "path" or
    // "reply".
    json handle(const json& req) {
        std::string op = req.value("op", std::string());
        if (op == "route") {
            Route r;
            r.method = req.value("method", std::string("GET"));
            r.path = req.at("path").get<std::string>();
            r.prefix = req.value("prefix", false);
            r.body_has = req.value("bodyHas", json::object());
            // Parsing each pointer now refuses a malformed one in the answer to this request;
            // otherwise it would throw later in matches, on a server call.
            for (const auto& [ptr, v] : r.body_has.items()) (void)json::json_pointer(ptr);
            if (req.contains("replies"))
                for (const auto& x : req["replies"]) r.replies.push_back(reply_of(x));
            else
                r.replies.push_back(reply_of(req.at("reply")));
            // answer relies on at least one reply: for an empty list, size() - 1 would wrap around
            // and the index would be out of range.
            if (r.replies.empty()) throw std::invalid_argument("empty replies");
            // Locked only once the route is complete, so a refused request leaves the list
            // untouched.
            std::lock_guard lk(m_);
            routes_.push_back(std::move(r));
            return true;
        }
        if (op == "unroute") {
            std::string method = req.value("method", std::string("GET"));
            std::string path = req.at("path").get<std::string>();
            std::lock_guard lk(m_);
            // Ignores prefix and bodyHas, and compares the method literally: "*" drops only routes
            // made with "*". Finding nothing to drop still answers ok.
            std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
            return true;
        }
        if (op == "requests") {
            json out = json::array();
            for (const auto& s : srv_->requests()) {
                json headers = json::object();
                for (const auto& [k, v] : s.headers) headers[k] = v;
                out.push_back({{"method", s.method},
                               {"path", s.path},
                               {"query", s.query},
                               {"body", s.body},
                               {"headers", headers}});
            }
            return out;
        }
        if (op == "clearRequests") {
            srv_->clear_requests();
            return true;
        }
        throw std::invalid_argument("unknown op: " + op);
    }

    void stop() { srv_->stop(); }

  private:
    Reply answer(const Seen& s) {
        std::lock_guard lk(m_);
        // Walks from the newest route back, so a later route covers an earlier one until it is
        // dropped.
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (!it->matches(s)) continue;
            // With two replies, served counts 0, 1, 2 give the indexes 0, 1, 1, which is how the
            // last reply repeats.
            size_t i = std::min(it->served, it->replies.size() - 1);
            ++it->served;
            return it->replies[i];
        }
        return Reply::json({{"error", "not found"}}, 404);
    }

    std::mutex m_;
    std::vector<Route> routes_;
    std::unique_ptr<Server> srv_;  // last: its threads stop before the routes go
};

}  // namespace

int main(int argc, char** argv) {
    bool tls = argc == 2 && std::string(argv[1]) == "--tls";
    if (argc > 2 || (argc == 2 && !tls)) {
        std::fputs("usage: fakenet-ctl [--tls]\n", stderr);
        return 2;
    }
    try {
        Steered net(tls);
        std::cout << json{{"origin", net.origin()}}.dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            // With exceptions off, bad JSON gives a discarded value. That is not an object, so it
            // is answered with a null id and an err instead of ending the loop.
            json req = json::parse(line, nullptr, false);
            json id = req.is_object() ? req.value("id", json()) : json();
            json out;
            try {
                if (!req.is_object()) throw std::invalid_argument("not a JSON object");
                out = {{"id", id}, {"ok", net.handle(req)}};
            } catch (const std::exception& e) {
                out = {{"id", id}, {"err", e.what()}};
            }
            // endl flushes, which a caller waiting on a pipe for this line depends on.
            std::cout << out.dump() << std::endl;
        }
        net.stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fakenet-ctl: %s\n", e.what());
        return 1;
    }
}
