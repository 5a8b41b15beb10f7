// Interrupt polling: the check runs after a fixed amount of reported work, however the work is
// split between polls, and a scope under a lock switches to the check that runs no caller code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/interrupt.hpp"
#include "error/error.hpp"
#include "primitives/cg.hpp"

namespace morvex {
namespace {

int g_checks = 0, g_locked_checks = 0;
bool g_stop = false;

bool counting_check() noexcept {
    ++g_checks;
    return g_stop;
}
bool counting_locked_check() noexcept {
    ++g_locked_checks;
    return g_stop;
}

class InterruptPolling : public ::testing::Test {
protected:
    void SetUp() override {
        set_interrupt_check(nullptr);
        poll_interrupt(detail::POLL_WORK); // empties the counter
        g_checks = g_locked_checks = 0;
        g_stop = false;
        set_interrupt_check(&counting_check, &counting_locked_check);
    }
    void TearDown() override { set_interrupt_check(nullptr); }
};

TEST_F(InterruptPolling, ChecksOncePerFixedAmountOfWorkHoweverItIsSplit) {
    const std::uint64_t W = detail::POLL_WORK;
    struct Case {
        std::uint64_t per_poll, polls;
        int checks;
    };
    for (const Case c : {Case{1, W - 1, 0}, Case{1, W, 1}, Case{1, 3 * W, 3}, Case{W / 16, 16, 1}, Case{W / 16, 47, 2},
                         Case{W, 5, 5}, Case{100 * W, 2, 2}, Case{~std::uint64_t{0}, 3, 3}}) {
        SetUp();
        for (std::uint64_t i = 0; i < c.polls; ++i) poll_interrupt(c.per_poll);
        EXPECT_EQ(g_checks, c.checks) << c.per_poll << " x " << c.polls;
    }
}

TEST_F(InterruptPolling, ThrowsWhenAskedAndUsesTheLockedCheckUnderALock) {
    g_stop = true;
    EXPECT_NO_THROW(poll_interrupt(detail::POLL_WORK - 1));
    EXPECT_THROW(poll_interrupt(1), Interrupted);
    {
        InterruptsUnderLock held;
        EXPECT_THROW(poll_interrupt(detail::POLL_WORK), Interrupted);
        {
            InterruptsUnderLock nested;
            EXPECT_THROW(poll_interrupt(detail::POLL_WORK), Interrupted);
        }
        EXPECT_THROW(poll_interrupt(detail::POLL_WORK), Interrupted);
    }
    EXPECT_THROW(poll_interrupt(detail::POLL_WORK), Interrupted);
    EXPECT_EQ(g_checks, 2);
    EXPECT_EQ(g_locked_checks, 3);

    // Without a check nothing stops, also under a lock when no locked check is installed.
    set_interrupt_check(&counting_check);
    InterruptsUnderLock held;
    EXPECT_NO_THROW(poll_interrupt(detail::POLL_WORK));
    EXPECT_EQ(g_checks, 2);
}

TEST_F(InterruptPolling, CoefficientsOfHighSpinsReportTheirSumsAsWork) {
    // 2j = 300: about 3.4 million terms of Racah's sum over 68 thousand coefficients, some tens of
    // milliseconds. Counted per coefficient the whole table stayed below one check. The triple
    // (a table in one pass) and the single coefficients (through the memo) are distinct, so
    // neither finds the other's values memoised.
    double sum = 0;
    clebsch_gordan_triple(300, 300, 300, [&](std::int32_t, std::int32_t, double v) { sum += v; });
    EXPECT_GE(g_checks, 20) << "table of a triple";
    g_checks = 0;
    for (std::int32_t m1 = -298; m1 <= 298; m1 += 2)
        for (std::int32_t m2 = -298; m2 <= 298; m2 += 2)
            if (std::abs(m1 + m2) <= 298) sum += clebsch_gordan(298, m1, 298, m2, 298, m1 + m2);
    EXPECT_GE(g_checks, 20) << "single coefficients";
    EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace morvex
