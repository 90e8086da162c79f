/*
 * Checks how four account readers turn JSON replies into records or exact error texts. Each test
 * hands a reader and a table of bodies to check(), which parses a body strictly, passes the value
 * to the reader and compares the outcome with the expected one. Parse errors and reader errors
 * land in the same "err" form, so a row does not tell which step refused the body.
 */
#include <gtest/gtest.h>

#include "commands/account/account_info.hpp"

using namespace corvesta;
using namespace corvesta::account;

namespace {

struct Case {
    std::string body;
    ojson answer;  // {"ok": record} or {"err": text}, keys in the order the answer writes them
};

// Takes the reader as a plain function pointer, so one loop serves readers of different payloads
// as long as they share this signature.
void check(Result<ojson> (*read)(const json&), const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto v = jsonx::parse_strict(c.body);
        // The reader runs only on a body that parsed; otherwise the parser's error takes the place
        // of the reader's.
        Result<ojson> r = v ? read(*v) : fail(v.error());
        // Wrapping both outcomes in an object keeps an error from matching a record by accident,
        // and a mismatch prints the whole answer.
        ojson got = r ? ojson{{"ok", *r}} : ojson{{"err", r.error()}};
        EXPECT_EQ(got, c.answer) << c.body;
    }
}

}  // namespace

// An absent balance and a null one both come out as null, but a missing `user` and a null `user`
// give different errors. Structures may also come as arrays read by position: ["a",3] gives
// username "a" and balance 3.0, while an empty array and one of three elements are refused with
// different texts.
TEST(Me, UserPayload) {
    check(read_user_by_token,
          {
              {R"({"user":{"username":"Стив","balance":12.5,"x":1}})",
               {{"ok", {{"username", "Стив"}, {"balance", 12.5}}}}},
              {R"({"user":{"username":"a"}})", {{"ok", {{"username", "a"}, {"balance", nullptr}}}}},
              {R"({"user":{"username":"a","balance":null}})",
               {{"ok", {{"username", "a"}, {"balance", nullptr}}}}},
              {R"({"user":["a",3]})", {{"ok", {{"username", "a"}, {"balance", 3.0}}}}},
              {R"([{"username":"a"}])", {{"ok", {{"username", "a"}, {"balance", nullptr}}}}},
              {R"({"user":{"balance":1}})", {{"err", "missing field `username`"}}},
              {R"({"user":{"username":"a","balance":"1"}})",
               {{"err", "invalid type: string \"1\", expected f64"}}},
              {R"({"nouser":{}})", {{"err", "missing field `user`"}}},
              {R"({"user":null})", {{"err", "invalid type: null, expected struct UserPayload"}}},
              {R"("text")", {{"err", "invalid type: string \"text\", expected struct UserByTokenWrap"}}},
              {R"({"user":[]})", {{"err", "invalid length 0, expected struct UserPayload with 2 elements"}}},
              {R"({"user":["a",1,2]})", {{"err", "invalid length 3, expected fewer elements in array"}}},
          });
}

TEST(Me, Privileges) {
    // The record expected from a body that has only slug and level: the absent expiresAt is
    // written out as null.
    ojson g = {{"slug", "vip"}, {"level", -1}, {"expiresAt", nullptr}};
    // The level rows sit on both edges of a 32-bit integer: 2147483647 passes, while 2147483648
    // and -2147483649 are refused. 3.0 is refused as a floating point number although its value is
    // whole. A null or absent `servers` becomes an empty array, but a map there is an error.
    check(
        read_my_privileges,
        {
            {"{}", {{"ok", {{"global", nullptr}, {"servers", ojson::array()}}}}},
            {R"({"global":null,"servers":null})",
             {{"ok", {{"global", nullptr}, {"servers", ojson::array()}}}}},
            {R"({"global":{"slug":"vip","level":-1}})",
             {{"ok", {{"global", g}, {"servers", ojson::array()}}}}},
            {R"({"servers":[{"slug":"s","serverSlug":"sky","level":2147483647,"expiresAt":"2030-01-01"},
                              ["t","hub",0]]})",
             {{"ok",
               {{"global", nullptr},
                {"servers",
                 {{{"slug", "s"}, {"serverSlug", "sky"}, {"level", 2147483647}, {"expiresAt", "2030-01-01"}},
                  {{"slug", "t"}, {"serverSlug", "hub"}, {"level", 0}, {"expiresAt", nullptr}}}}}}}},
            {R"({"global":{"slug":"vip","level":2147483648}})",
             {{"err", "invalid value: integer `2147483648`, expected i32"}}},
            {R"({"global":{"slug":"vip","level":-2147483649}})",
             {{"err", "invalid value: integer `-2147483649`, expected i32"}}},
            {R"({"global":{"slug":"vip","level":3.0}})",
             {{"err", "invalid type: floating point `3`, expected i32"}}},
            {R"({"servers":[{"slug":"s","level":1}]})", {{"err", "missing field `serverSlug`"}}},
            {R"({"servers":{}})", {{"err", "invalid type: map, expected a sequence"}}},
            {R"({"global":{"slug":"vip","level":1,"slug":"x"}})", {{"err", "duplicate field `slug`"}}},
        });
}

TEST(Me, PlaytimeAndAchievements) {
    // Here a null list is an error, unlike `servers` in the privileges. The minute and hour counts
    // are 64-bit: 9223372036854775807 passes and one more is refused. Negative counts pass through
    // unchanged.
    check(
        read_playtime_summary,
        {
            {R"({"totalMinutes":125,"totalHours":2,"perServer":[{"serverSlug":"sky","minutes":125}]})",
             {{"ok",
               {{"totalMinutes", 125},
                {"totalHours", 2},
                {"perServer", {{{"serverSlug", "sky"}, {"minutes", 125}}}}}}}},
            {R"([-1,9223372036854775807,[]])",
             {{"ok",
               {{"totalMinutes", -1}, {"totalHours", 9223372036854775807}, {"perServer", ojson::array()}}}}},
            {R"({"totalMinutes":1,"totalHours":0})", {{"err", "missing field `perServer`"}}},
            {R"({"totalMinutes":1,"totalHours":0,"perServer":null})",
             {{"err", "invalid type: null, expected a sequence"}}},
            {R"({"totalMinutes":9223372036854775808,"totalHours":0,"perServer":[]})",
             {{"err", "invalid value: integer `9223372036854775808`, expected i64"}}},
            {R"(7)", {{"err", "invalid type: integer `7`, expected struct PlaytimeSummary"}}},
        });
    // Numbers in quotes are not converted: "3" is refused as a string.
    check(read_achievements_summary,
          {
              {R"({"unlocked":3,"total":40})", {{"ok", {{"unlocked", 3}, {"total", 40}}}}},
              {R"({"unlocked":3})", {{"err", "missing field `total`"}}},
              {R"({"unlocked":"3","total":4})", {{"err", "invalid type: string \"3\", expected i32"}}},
          });
}
