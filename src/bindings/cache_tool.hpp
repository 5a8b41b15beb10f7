// The module's private functions for the cache tool: registered as module attributes, never in
// __all__ (the names begin with an underscore and the stub does not list them).
#pragma once

#include "bindings/handle.hpp"

namespace morvex::py {

// _cache_format, _create_cache, _judge_journal, terminated by an entry with a null name.
extern PyMethodDef private_functions[];

} // namespace morvex::py
