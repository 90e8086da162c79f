/*
 * Pins the exact JSON text of the login outcomes, so that a change in key order, null handling or
 * number format shows up at once.
 */
#include <gtest/gtest.h>

#include "commands/account/login_result.hpp"

using namespace corvesta;
using namespace corvesta::account;

TEST(LoginResult, TextKeepsTheDocumentedOrder) {
    struct Case {
        LoginResult r;
        std::string text;
    } cases[] = {
        {LoginSuccess{"u1", std::nullopt, "at", "ct", 1700000000123},
         R"({"kind":"Success","data":{"uuid":"u1","username":null,"accessToken":"at","clientToken":"ct","expire":1700000000123}})"},
        {LoginNeedsTwoFactor{}, R"({"kind":"NeedsTwoFactor"})"},
        {LoginOutdated{"0.6.0", ""}, R"({"kind":"Outdated","data":{"minimum":"0.6.0","message":""}})"},
        {LoginEmailNotVerified{"Почта не подтверждена", std::nullopt, "a***@b.c"},
         R"({"kind":"EmailNotVerified","data":{"message":"Почта не подтверждена","recoveryToken":null,"maskedEmail":"a***@b.c"}})"},
        {LoginError{"Неверный логин или пароль"},
         R"({"kind":"Error","data":{"message":"Неверный логин или пароль"}})"},
    };
    // An outcome without fields has no "data" key at all, while an unset optional inside "data" is
    // written as null and an empty message as an empty string. Comparing the text catches a
    // changed key order or spacing; the second check ties the JSON value to the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(login_result_text(c.r), c.text);
        EXPECT_EQ(login_result_json(c.r), ojson::parse(c.text));
    }
}
