// Rate-limited interrupt polling: a counter gates the clock read, the clock gates the check.
#include "core/interrupt.hpp"

#include <atomic>
#include <chrono>

#include "error/error.hpp"

namespace morvex {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
thread_local unsigned t_calls = 0;
thread_local std::chrono::steady_clock::time_point t_last{};
} // namespace

void set_interrupt_check(InterruptCheck check) noexcept { g_check.store(check); }

void poll_interrupt(std::uint64_t) {
    if (++t_calls % 64 != 0) return;
    InterruptCheck check = g_check.load(std::memory_order_relaxed);
    if (!check) return;
    auto now = std::chrono::steady_clock::now();
    if (now - t_last < std::chrono::milliseconds(5)) return;
    t_last = now;
    if (check()) throw Interrupted();
}

} // namespace morvex
