/*
 * Registers three throwaway commands, sends each through dispatch_command and blocks on a future
 * until its reply arrives. Both modes are made to fail, one with an exception object and one with
 * a bare int, so the caller must get an error text even when nothing describes the failure.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "support/quiet_desktop.hpp"

using namespace corvesta;

namespace {
struct NullEvents : EventSink {
    void emit(std::string_view, const ojson&) override {}
};
}  // namespace

TEST(Dispatcher, EveryCallIsAnsweredOnceAlsoWhenTheHandlerThrows) {
    CommandTable t;
    t.add("boom", CommandMode::Task,
          [](const Args&, CommandContext&) -> Result<json> { throw std::runtime_error("broken"); });
    t.add("sync_boom", CommandMode::Sync, [](const Args&, CommandContext&) -> Result<json> { throw 1; });
    t.add("echo", CommandMode::Task,
          [](const Args& a, CommandContext&) -> Result<json> { return CV_TRY(a.text("v")); });
    AppState st;
    NullEvents ev;
    test::QuietDesktop desk;
    CommandContext ctx{st, ev, desk};

    auto call = [&](std::string name, json args) {
        auto p = std::make_shared<std::promise<Result<json>>>();
        auto answers = std::make_shared<std::atomic<int>>(0);
        bool known = dispatch_command(t, name, args, ctx, [p, answers](Result<json> r) {
            // Only the first answer fills the promise, because a second set_value would throw;
            // later ones just raise the counter.
            if (answers->fetch_add(1) == 0) p->set_value(std::move(r));
        });
        EXPECT_TRUE(known);
        auto r = p->get_future().get();
        EXPECT_EQ(answers->load(), 1);
        return r;
    };
    EXPECT_EQ(call("boom", {}).error(), "Внутренняя ошибка команды boom: broken");
    EXPECT_EQ(call("sync_boom", {}).error(), "Внутренняя ошибка команды sync_boom: без описания");
    EXPECT_EQ(*call("echo", {{"v", "still answering"}}), "still answering");
    // Names are matched by case: "Echo" is not "echo", so the call returns false and the callback
    // must stay unused.
    EXPECT_FALSE(dispatch_command(t, "Echo", {}, ctx, [](Result<json>) { FAIL(); }));
}
