// Cooperative cancellation of long computations. The core polls; whoever drives it (the Python
// layer) installs the check, so the core never learns what asked it to stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvex {

// Returns true when the running call should stop. Must not throw.
using InterruptCheck = bool (*)() noexcept;

// Installs the process-wide check (nullptr: never interrupted). `locked_check`, if given, replaces
// it while an InterruptsUnderLock scope is open: a check that may run code of the caller (Python
// signal handlers, which may call the library again) must not run while a lock of the library is
// held, so the locked check may only look and leave the rest to the caller after the lock is gone.
void set_interrupt_check(InterruptCheck check, InterruptCheck locked_check = nullptr) noexcept;

namespace detail {
// The check runs once this much work has been reported since it last ran: a few milliseconds of
// multiply-adds, far below the tenth of a second within which an interrupt must be noticed, and
// far above the cost of one check.
inline constexpr std::uint64_t POLL_WORK = std::uint64_t{1} << 20;
// Work reported since the check last ran, always below POLL_WORK. Relaxed loads and stores: polls
// from several threads may lose each other's counts, which only delays a check a little.
extern std::atomic<std::uint64_t> g_pending_work;
void run_interrupt_check();
} // namespace detail

// Called from inner loops of long computations; throws Interrupted when the check asks to stop.
// `work` is roughly the number of elementary steps (multiply-adds, elements written or read) done
// since the previous call, so that the check runs after a bounded amount of work however often or
// rarely a loop polls. Inline: most polls only add to a counter.
inline void poll_interrupt(std::uint64_t work = 1) {
    const std::uint64_t pending = detail::g_pending_work.load(std::memory_order_relaxed);
    if (work < detail::POLL_WORK - pending) {
        detail::g_pending_work.store(pending + work, std::memory_order_relaxed);
        return;
    }
    detail::run_interrupt_check();
}

// While one is open on this thread, polls use the locked check (see set_interrupt_check).
class InterruptsUnderLock {
public:
    InterruptsUnderLock() noexcept;
    ~InterruptsUnderLock();
    InterruptsUnderLock(const InterruptsUnderLock &) = delete;
    InterruptsUnderLock &operator=(const InterruptsUnderLock &) = delete;
};

} // namespace morvex
