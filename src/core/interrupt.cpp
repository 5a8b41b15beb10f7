// Work-counted interrupt polling: polls add their work to a counter, and the installed check runs
// each time the counter passes a fixed amount, so no clock is read and no loop can outrun it.
#include "core/interrupt.hpp"

#include "error/error.hpp"

namespace morvex {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
std::atomic<InterruptCheck> g_locked_check{nullptr};
thread_local unsigned t_locks_held = 0;
} // namespace

std::atomic<std::uint64_t> detail::g_pending_work{0};

void set_interrupt_check(InterruptCheck check, InterruptCheck locked_check) noexcept {
    g_check.store(check);
    g_locked_check.store(locked_check);
}

void detail::run_interrupt_check() {
    g_pending_work.store(0, std::memory_order_relaxed);
    InterruptCheck check = (t_locks_held ? g_locked_check : g_check).load(std::memory_order_relaxed);
    if (check && check()) throw Interrupted();
}

InterruptsUnderLock::InterruptsUnderLock() noexcept { ++t_locks_held; }
InterruptsUnderLock::~InterruptsUnderLock() { --t_locks_held; }

} // namespace morvex
