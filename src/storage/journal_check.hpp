// Tells a hot rollback journal that belongs to the database file beside it from one left behind by
// another file. SQLite rolls back whatever journal lies beside the file it opens, so a journal
// left by a killed store, followed by a database copied or rebuilt in its place, would be written
// into the new file: wrong bases without an error, or a malformed file.
#pragma once

#include <string>

struct sqlite3;

namespace morvex {

struct JournalVerdict {
    enum Kind {
        none,    // no journal, or one that is not hot (another connection's transaction owns it)
        own,     // a hot journal of this file: SQLite's next read rolls it back
        foreign, // a hot journal of another file: `why` says so, and what to do
    } kind = none;
    std::string why;
};

// Looks at the journal beside the main database of `db`, a connection that has not read anything
// yet, before SQLite does, holding the lock that keeps every other connection out of the file
// (waiting for it up to `busy_timeout_ms`). A file with an identity takes only journals of the
// same identity; a file without one (made by an earlier version or another program) takes a
// journal whose saved pages fit it.
JournalVerdict judge_hot_journal(sqlite3 *db, const std::string &database_path, int busy_timeout_ms);

} // namespace morvex
