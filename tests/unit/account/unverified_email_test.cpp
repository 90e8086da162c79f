/*
 * Tests how a refused HTTP answer becomes either a record for the interface or an error text, how
 * a Retry-After value is read, and how records are printed. Statuses 400, 401, 409 and 429 give
 * records; 5xx and the other statuses tried here give errors. The parsed seconds end up in the
 * record of a 429, which the second test follows from header text to JSON.
 */
#include <gtest/gtest.h>

#include "commands/account/unverified_email.hpp"

using namespace corvesta;
using namespace corvesta::account;

TEST(UnverifiedEmail, StatusMapping) {
    // The server's error text is used trimmed, and a default takes its place when it is blank, not
    // a string, or when the body cannot be read. A repeated key counts as unreadable, so neither
    // "a" nor "b" is shown. For 409 the code has to match exactly, and a leading blank spoils it;
    // the text matches in any letter case, but the spelling with "ё" does not count as already
    // verified. 599 and 600 mark the upper edge of the server error range.
    struct Case {
        long status;
        std::string body;
        json answer;  // {"ok": record} or {"err": text}
    } cases[] = {
        {400,
         R"({"error":"   "})",
         {{"ok",
           {{"kind", "Rejected"},
            {"data", {{"message", "Сервер отклонил запрос"}, {"retryAfterSec", nullptr}}}}}}},
        {400,
         R"({"error":"  Плохой адрес \n"})",
         {{"ok",
           {{"kind", "Rejected"}, {"data", {{"message", "Плохой адрес"}, {"retryAfterSec", nullptr}}}}}}},
        {400,
         R"({"error":"a","error":"b"})",
         {{"ok",
           {{"kind", "Rejected"},
            {"data", {{"message", "Сервер отклонил запрос"}, {"retryAfterSec", nullptr}}}}}}},
        {400,
         R"({"error":5})",
         {{"ok",
           {{"kind", "Rejected"},
            {"data", {{"message", "Сервер отклонил запрос"}, {"retryAfterSec", nullptr}}}}}}},
        {401,
         "",
         {{"ok",
           {{"kind", "Expired"},
            {"data", {{"message", "Ссылка истекла. Введите логин и пароль ещё раз"}}}}}}},
        {401,
         R"({"error":"Токен отозван","code":null})",
         {{"ok", {{"kind", "Expired"}, {"data", {{"message", "Токен отозван"}}}}}}},
        {409,
         R"({"code":"EMAIL_ALREADY_VERIFIED"})",
         {{"ok", {{"kind", "AlreadyVerified"}, {"data", {{"message", ""}}}}}}},
        {409,
         R"({"code":"EMAIL_ALREADY_VERIFIED","error":"Готово"})",
         {{"ok", {{"kind", "AlreadyVerified"}, {"data", {{"message", "Готово"}}}}}}},
        {409,
         R"({"code":" EMAIL_ALREADY_VERIFIED"})",
         {{"ok",
           {{"kind", "Rejected"},
            {"data", {{"message", "Сервер отклонил запрос"}, {"retryAfterSec", nullptr}}}}}}},
        {409,
         R"({"error":"Адрес УЖЕ ПОДТВЕРЖДЕН ранее"})",
         {{"ok", {{"kind", "AlreadyVerified"}, {"data", {{"message", "Адрес УЖЕ ПОДТВЕРЖДЕН ранее"}}}}}}},
        {409,
         R"({"error":"Адрес уже подтверждён"})",
         {{"ok",
           {{"kind", "Rejected"},
            {"data", {{"message", "Адрес уже подтверждён"}, {"retryAfterSec", nullptr}}}}}}},
        {409,
         R"({"code":"OTHER","error":"Занят"})",
         {{"ok", {{"kind", "Rejected"}, {"data", {{"message", "Занят"}, {"retryAfterSec", nullptr}}}}}}},
        {429,
         "not json",
         {{"ok",
           {{"kind", "Rejected"},
            {"data",
             {{"message", "Слишком много попыток. Попробуйте позже"}, {"retryAfterSec", nullptr}}}}}}},
        {500, R"({"error":"x"})", {{"err", "Сервер временно недоступен, попробуйте позже"}}},
        {599, "", {{"err", "Сервер временно недоступен, попробуйте позже"}}},
        {404, "", {{"err", "Сервер ответил HTTP 404"}}},
        {302, "", {{"err", "Сервер ответил HTTP 302"}}},
        {402, "", {{"err", "Сервер ответил HTTP 402"}}},
        {600, "", {{"err", "Сервер ответил HTTP 600"}}},
    };
    for (const auto& c : cases) {
        // No Retry-After value is passed, so retryAfterSec is null in every Rejected row, the 429
        // one included.
        auto r = map_refusal(c.status, c.body, std::nullopt);
        // Puts both outcomes into one JSON shape, so a row that expects a record fails with a
        // readable difference when it gets an error instead.
        json got = r ? json{{"ok", to_json(*r)}} : json{{"err", r.error()}};
        EXPECT_EQ(got, c.answer) << c.status << " " << c.body;
    }
}

TEST(UnverifiedEmail, RetryAfterSeconds) {
    struct Case {
        std::string value;
        std::optional<uint64_t> seconds;
    } cases[] = {
        {"30", 30},
        {"  +30 \t", 30},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++3", std::nullopt},
        {"3 0", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    // Surrounding blanks and a single plus sign are accepted around the digits. The largest 64-bit
    // value still passes, and one more gives no value instead of wrapping round to 0. The date
    // form of the header is not read and also gives none.
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
    // "+30" arrives in the record as the number 30, next to the trimmed server text.
    auto r = map_refusal(429, R"({"error":" Подождите "})", "+30");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json(*r),
              (ojson{{"kind", "Rejected"}, {"data", {{"message", "Подождите"}, {"retryAfterSec", 30}}}}));
}

TEST(UnverifiedEmail, RecordsAndTheirDescription) {
    using K = EmailRecoveryResult::Kind;
    // Sent carries no "data" key, even though the struct has a message field.
    EXPECT_EQ(to_json({K::Sent, "", {}}).dump(), R"({"kind":"Sent"})");
    EXPECT_EQ(describe({K::Sent, "", {}}), "Sent");
    // The description leaves the quoted text unescaped for Cyrillic letters and names the seconds
    // for Rejected, while Expired lists its message alone.
    EXPECT_EQ(describe({K::Rejected, "нет", 5}), R"(Rejected { message: "нет", retryAfterSec: 5 })");
    EXPECT_EQ(describe({K::Expired, "x", {}}), R"(Expired { message: "x" })");
}
