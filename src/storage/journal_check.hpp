// Tells a hot rollback journal that belongs to the database file beside it from one left behind by
// another file. SQLite rolls back whatever journal lies beside the file it opens, so a journal
// left by a killed store, followed by a database copied or rebuilt in its place, would be written
// into the new file: wrong bases without an error, or a malformed file.
#pragma once

#include <optional>
#include <string>

struct sqlite3;

namespace morvex {

// Looks at the journal beside the main database of `db`, a connection that has not read anything
// yet, before SQLite does. Returns why it must not be rolled back into that file, or nullopt when
// SQLite may go on: no journal, a journal that is not hot (another connection's transaction is
// running, or nothing in it is to be rolled back), or one whose saved pages fit the file.
std::optional<std::string> foreign_hot_journal(sqlite3 *db, const std::string &database_path);

} // namespace morvex
