// Cooperative cancellation of long computations. The core polls; whoever drives it (the Python
// layer) installs the check, so the core never learns what asked it to stop.
#pragma once

namespace morvex {

// Returns true when the running call should stop. Must not throw.
using InterruptCheck = bool (*)() noexcept;

// Installs the process-wide check (nullptr: never interrupted).
void set_interrupt_check(InterruptCheck check) noexcept;

// Called from inner loops of long computations: cheap (it consults the check only every few
// milliseconds of work) and throws Interrupted when the check asks to stop.
void poll_interrupt();

} // namespace morvex
