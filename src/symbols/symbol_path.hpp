// Which way a symbol is computed. Automatic takes the dense bases (through the cache) wherever
// they fit, and the recoupling engine beyond; tests force either to compare them.
#pragma once

namespace morvex {

enum class SymbolPath { Automatic, Dense, Recoupling };

} // namespace morvex
