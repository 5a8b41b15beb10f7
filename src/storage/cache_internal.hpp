// Internals of the basis cache reached only by its own tests: running arbitrary code on the
// process-wide connection while the cache lock is held, exactly as a record operation holds it.
#pragma once

#include <functional>

#include "error/error.hpp"

struct sqlite3;

namespace morvex::detail {

// Obtains the connection for the current MORVEX_CACHE_PATH and runs `body` under the lock. An
// exception that escapes `body` poisons the lock for the rest of the process, unless it is an
// allocation failure (which leaves the connection as it was).
Result<void> with_cache_connection(const std::function<void(sqlite3 *)> &body);

} // namespace morvex::detail
