#include <gtest/gtest.h>

#include <thread>

#include "commands/session/token_registry.hpp"

using namespace corvesta::session;
using namespace std::chrono_literals;

TEST(TokenRegistry, ChainsLeadToTheNewestToken) {
    TokenRegistry r;
    EXPECT_EQ(r.resolve_current_token("A"), "A");
    r.record_token_alias("Z", "A");
    r.record_token_alias("A", "B");
    EXPECT_EQ(r.resolve_current_token("A"), "B");
    EXPECT_EQ(r.resolve_current_token("Z"), "B");
    EXPECT_EQ(r.alias_of("Z"), "B");  // older tokens point straight at the newest
    // Same token, empty texts: nothing recorded.
    r.record_token_alias("B", "B");
    r.record_token_alias("", "C");
    r.record_token_alias("C", "");
    EXPECT_EQ(r.alias_count(), 2u);
    EXPECT_EQ(r.resolve_current_token("B"), "B");
}

TEST(TokenRegistry, LoopBackToAnEarlierToken) {
    TokenRegistry r;
    r.record_token_alias("A", "B");
    r.record_token_alias("B", "A");
    EXPECT_EQ(r.alias_of("A"), "A");
    EXPECT_EQ(r.alias_of("B"), "A");
    EXPECT_EQ(r.resolve_current_token("A"), "A");
    EXPECT_EQ(r.resolve_current_token("B"), "A");
}

TEST(TokenRegistry, KeepsAtMost256SupersededTokens) {
    TokenRegistry r;
    for (int i = 0; i < 257; ++i) r.record_token_alias("t" + std::to_string(i), "t" + std::to_string(i + 1));
    EXPECT_EQ(r.alias_count(), 256u);
    EXPECT_EQ(r.resolve_current_token("t0"), "t0");  // pushed out
    for (int i = 1; i <= 256; ++i) EXPECT_EQ(r.resolve_current_token("t" + std::to_string(i)), "t257") << i;
}

TEST(TokenRegistry, InFlightCounts) {
    TokenRegistry r;
    {
        RefreshInFlight a(r, "A");
        RefreshInFlight b(r, "A");
        EXPECT_EQ(r.in_flight_count("A"), 2u);
        EXPECT_EQ(r.resolve_token_in_flight("A"), (std::pair<std::string, bool>{"A", true}));
    }
    EXPECT_EQ(r.in_flight_count("A"), 0u);
    r.release_refresh_in_flight("A");  // absent: no change
    EXPECT_EQ(r.in_flight_count("A"), 0u);
    try {
        RefreshInFlight c(r, "B");
        throw std::runtime_error("request failed");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(r.in_flight_count("B"), 0u);
}

TEST(TokenRegistry, AwaitReplacement) {
    TokenRegistry r;
    // Nothing in flight and no successor: nothing, at once.
    EXPECT_EQ(r.await_token_replacement("A"), std::nullopt);
    // Already replaced: the successor.
    r.record_token_alias("Q", "R");
    EXPECT_EQ(r.await_token_replacement("Q"), "R");

    // A refresh of A in flight that ends with B.
    auto flight = std::make_unique<RefreshInFlight>(r, "A");
    std::thread finisher([&] {
        std::this_thread::sleep_for(150ms);
        r.record_token_alias("A", "B");
        flight.reset();
    });
    EXPECT_EQ(r.await_token_replacement("A"), "B");
    finisher.join();

    // A refresh of C that is rejected: nothing once it has ended.
    flight = std::make_unique<RefreshInFlight>(r, "C");
    std::thread rejecter([&] {
        std::this_thread::sleep_for(150ms);
        flight.reset();
    });
    EXPECT_EQ(r.await_token_replacement("C"), std::nullopt);
    rejecter.join();

    // A refresh that hangs: nothing when the limit passes; a cancelled wait ends too.
    RefreshInFlight hang(r, "D");
    EXPECT_EQ(r.await_token_replacement("D", nullptr, 300ms), std::nullopt);
    corvesta::runtime::CancelToken cancel;
    cancel.cancel();
    EXPECT_EQ(r.await_token_replacement("D", &cancel), std::nullopt);
}

TEST(TokenRegistry, AwaitReplacementOfTheTokenARequestUsed) {
    TokenRegistry r;
    r.record_token_alias("T0", "T1");
    // The request for T0 already went out with T1: nothing newer, nothing in flight.
    EXPECT_EQ(r.await_replacement_of("T0", "T1", {}), std::nullopt);
    // It went out with T0 before the refresh: the successor at once.
    EXPECT_EQ(r.await_replacement_of("T0", "T0", {}), "T1");
    // A refresh of T1 in flight that ends with T2: T2, found through T0's chain.
    auto flight = std::make_unique<RefreshInFlight>(r, "T1");
    std::thread finisher([&] {
        std::this_thread::sleep_for(150ms);
        r.record_token_alias("T1", "T2");
        flight.reset();
    });
    EXPECT_EQ(r.await_replacement_of("T0", "T1", {}), "T2");
    finisher.join();
    // A stop in force ends the wait even while a refresh hangs.
    RefreshInFlight hang(r, "T2");
    EXPECT_EQ(r.await_replacement_of("T0", "T2", [] { return true; }), std::nullopt);
}
