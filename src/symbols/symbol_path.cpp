// The decision of the automatic path (symbol_path.hpp): the dense peak, then the frontier.
#include "symbols/symbol_path.hpp"

#include <algorithm>
#include <vector>

#include "bases/canonical_basis.hpp"
#include "core/memory.hpp"

namespace morvex {

namespace {

// The bases held together, one per spin list (CanonicalBases loads a spin list once), plus the
// larger of the kernel's own bytes and the most any one build holds beyond its result: a build
// runs while the bases before it are held, the kernel once all of them are.
std::size_t dense_peak(std::span<const CGSpec *const> bases, std::size_t kernel_bytes) {
    std::vector<std::vector<Spin>> seen;
    Peak peak;
    std::size_t beside = kernel_bytes;
    for (const CGSpec *spec : bases) {
        std::vector<Spin> spins = spec->spins();
        if (std::find(seen.begin(), seen.end(), spins) != seen.end()) continue;
        seen.push_back(std::move(spins));
        const std::size_t basis = Peak().doubles(spec->basis_elements()).total();
        peak.bytes(basis);
        const std::size_t build = basis_build_peak(*spec);
        beside = std::max(beside, build > basis ? build - basis : 0);
    }
    return peak.bytes(beside).total();
}

} // namespace

PathChoice choose_path(SymbolPath requested, std::span<const CGSpec *const> bases, std::size_t kernel_bytes,
                       bool recouplable) {
    if (requested == SymbolPath::Recoupling) return {SymbolPath::Recoupling, 0};
    const std::size_t peak = dense_peak(bases, kernel_bytes);
    if (requested == SymbolPath::Dense || !recouplable) return {SymbolPath::Dense, peak};
    const bool fits = std::all_of(bases.begin(), bases.end(), [](const CGSpec *s) { return basis_record_fits(*s); });
    return {fits && within_budget(peak) ? SymbolPath::Dense : SymbolPath::Recoupling, peak};
}

} // namespace morvex
