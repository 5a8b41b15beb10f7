// A SQLite VFS that forwards to the default one and polls for interrupts as bytes pass through it.
// One statement can write a whole record's pages (the zero-filled row of a large store) without
// returning, and SQLite checks sqlite3_interrupt only between its instructions: the file I/O is the
// one place where such a step can be stopped.
#pragma once

namespace morvex {

// The name of the VFS to open cache connections with, registered (never as the default) on the
// first call; nullptr, meaning the default VFS, when it could not be registered.
const char *interruptible_vfs_name() noexcept;

// While one is open on a thread, reads and writes through the VFS on that thread report their
// bytes to poll_interrupt. The first interrupt fails the read or write that noticed it (an I/O
// error for SQLite, which abandons the statement and its transaction) and is remembered here; all
// later I/O, the rollback's included, passes untouched. The caller owns the interrupt from then on.
class InterruptibleIo {
public:
    InterruptibleIo() noexcept;
    ~InterruptibleIo();
    InterruptibleIo(const InterruptibleIo &) = delete;
    InterruptibleIo &operator=(const InterruptibleIo &) = delete;
    bool interrupted() const noexcept { return interrupted_; }

private:
    friend struct InterruptibleVfs; // the VFS's methods, which poll and record
    InterruptibleIo *outer_;
    bool interrupted_ = false;
};

} // namespace morvex
