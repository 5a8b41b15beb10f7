// Which way a symbol is computed, and the one decision of the automatic path: the dense bases
// (through the cache) wherever they fit, the recoupling engine beyond. Tests and the recoupled_*
// functions force a path.
#pragma once

#include <cstddef>
#include <span>

#include "core/cgspec.hpp"

namespace morvex {

enum class SymbolPath { Automatic, Dense, Recoupling };

struct PathChoice {
    SymbolPath path;        // Dense or Recoupling, never Automatic
    std::size_t dense_peak; // the dense path's whole peak in bytes; 0 when recoupling was asked for
};

// The path of one X- or R-symbol. `bases` are the specs whose canonical bases the dense path
// holds together, `kernel_bytes` what it holds beside them, `recouplable` whether the engine
// covers the symbol. The dense peak counts every basis once per spin list, and the build of the
// one whose build holds the most beyond its result (which bases are stored is not known without
// opening the cache). Automatic recouples a recouplable symbol when a basis cannot be stored in a
// record or the peak does not fit the memory budget (within_budget); a symbol the engine does
// not cover stays dense and meets the dense path's refusal.
PathChoice choose_path(SymbolPath requested, std::span<const CGSpec *const> bases, std::size_t kernel_bytes,
                       bool recouplable);

} // namespace morvex
