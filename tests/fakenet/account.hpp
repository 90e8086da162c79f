// A working account service on a fake backend: a proof-of-work captcha whose tokens it checks
// (each once), a password check, and a browser sign-in whose verification page hands the
// player's browser to the launcher's loopback callback with a code the exchange accepts.
// Handlers run on the server's threads.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "fakenet/fakenet.hpp"

namespace corvesta::fakenet {

struct Account {
    std::string username;
    std::string password;
    nlohmann::json session;        // the answer of a successful sign-in or exchange
    uint64_t captcha_max = 50000;  // the largest number a challenge may hide
};

// Adds the account routes to `api` (captcha challenge, authenticate, browser-login start and
// exchange, and the verification page at "/demo/verify").
void serve_account(Server& api, Account account);

}  // namespace corvesta::fakenet
