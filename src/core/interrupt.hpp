// Cooperative cancellation of long computations. The core polls; whoever drives it (the Python
// layer) installs the check, so the core never learns what asked it to stop.
#pragma once

#include <cstdint>

namespace morvex {

// Returns true when the running call should stop. Must not throw.
using InterruptCheck = bool (*)() noexcept;

// Installs the process-wide check (nullptr: never interrupted).
void set_interrupt_check(InterruptCheck check) noexcept;

// Called from inner loops of long computations; throws Interrupted when the check asks to stop.
// `work` is roughly the number of elementary steps (multiply-adds, elements written or read) done
// since the previous call, so that the check runs after a bounded amount of work however often or
// rarely a loop polls.
void poll_interrupt(std::uint64_t work = 1);

} // namespace morvex
