// Fusion-tree moves on OM labels: the configurations of a spin list with lookup by value, and the
// exchange of two neighbouring edges as a sparse matrix between the configurations before and
// after. A permutation of edges is a chain of such exchanges; applied to unit vectors it gives
// columns of its R-symbol without a single magnetic index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/cgspec.hpp"
#include "error/error.hpp"

namespace morvex::recoupling {

// (-1)^(x/2) for an even doubled sum x: the phases of recoupling, in doubled units.
inline double phase(std::int64_t x) { return (x / 2) % 2 == 0 ? 1.0 : -1.0; }

// The vectors these moves act on are the all-incoming invariants G_s^a: the left-associative
// fusion tree of configuration a, closed on the last edge to total spin zero. Their coupled
// spins, in doubled units, are c_0 = s_0, c_k = a_(k-1) for 1 <= k <= n-2, and c_(n-1) = 0.
class ConfigTable {
public:
    // Throws OutOfMemory (through the enumeration) when the list would not fit the budget.
    static Result<ConfigTable> of(std::vector<std::int32_t> spins);
    // The table of a CGSpec's own order, from the configurations it already holds.
    static ConfigTable of(const CGSpec &spec);

    std::size_t size() const noexcept { return count_; }
    std::size_t width() const noexcept { return width_; }
    const std::vector<std::int32_t> &spins() const noexcept { return spins_; }
    std::span<const std::int32_t> operator[](std::size_t c) const noexcept {
        return {flat_.data() + c * width_, width_};
    }
    // c_k of configuration c.
    std::int32_t coupled(std::size_t c, std::size_t k) const noexcept;
    // The index of `config` (width() entries), or size() when it is not a configuration here.
    std::size_t find(std::span<const std::int32_t> config) const noexcept;
    // The configurations whose first prefix.size() entries are `prefix`: an index range, as the
    // list is in ascending lexicographic order.
    std::pair<std::size_t, std::size_t> with_prefix(std::span<const std::int32_t> prefix) const noexcept;
    std::size_t bytes() const noexcept { return flat_.size() * sizeof(std::int32_t); }

private:
    std::vector<std::int32_t> spins_;
    std::vector<std::int32_t> flat_;
    std::size_t width_ = 0, count_ = 0;
};

// The exchange of edges i and i+1 as a sparse matrix T with G_s^a (those two axes swapped) =
// sum_b T[a, b] G_s'^b, b over the configurations of the swapped list s'. Exchanging the first
// two edges is the phase (-1)^(s_0+s_1-c_1); deeper in the tree it is an F-move, non-zero only
// between configurations that differ in c_i alone:
//   T[a, b] = (-1)^(s_i+s_(i+1)+c_i+x) sqrt((2c_i+1)(2x+1)) {s_i c_(i-1) c_i; s_(i+1) c_(i+1) x},
// x = c_i of b; a block of one entry (one c_i for the given c_(i-1), c_(i+1)) is +-1 exactly.
// Row by row, for chains applied to many columns.
struct ExchangeStep {
    std::vector<std::uint32_t> start; // size() + 1 row starts
    std::vector<std::uint32_t> column;
    std::vector<double> coefficient;

    std::size_t bytes() const noexcept {
        return start.size() * sizeof(std::uint32_t) + column.size() * (sizeof(std::uint32_t) + sizeof(double));
    }
};

// The non-zeros of row a of that exchange, emit(b, T[a, b]); `key` is scratch. T is orthogonal,
// and the exchange from `after` back to `before` is its transpose entry for entry, to the bit (the
// 6j symbol's symmetry under swapping upper and lower spins in two columns, a root of the same
// product): row b of the exchange back is column b of T. So rows and columns come from here.
void exchange_row(const ConfigTable &before, const ConfigTable &after, std::size_t i, std::size_t a,
                  std::vector<std::int32_t> &key, const std::function<void(std::size_t, double)> &emit);

// All rows of that exchange.
ExchangeStep exchange_step(const ConfigTable &before, const ConfigTable &after, std::size_t i);

// Upper bound of exchange_step's bytes for `count` configurations, before any is built.
std::size_t exchange_step_bound(std::size_t count, std::int32_t s_i, std::int32_t s_next);

// The positions of the neighbour exchanges that turn the identity order into `perm` (edge j of
// the result is edge perm[j] of the input): the bubble sort's, as many as perm has inversions.
std::vector<std::size_t> exchange_positions(const std::vector<std::uint64_t> &perm);

// Number of exchanges exchange_positions would return.
std::size_t inversions(const std::vector<std::uint64_t> &perm);

// A permutation of one spin list as a chain of exchanges: R = T_1 T_2 ... T_N maps the
// configurations of first() (the input order) to those of last() (the permuted order),
// G_first^a (axes permuted) = sum_b R[a, b] G_last^b. It holds the configuration table of every
// order on the way; the row-by-row steps only once many columns are asked for.
class ExchangeChain {
public:
    // Refuses with OutOfMemory, before building, when the tables would not fit the budget beside
    // `reserved` bytes the caller holds at the same time.
    static Result<ExchangeChain> build(ConfigTable first, const std::vector<std::uint64_t> &perm, std::size_t reserved,
                                       const char *operation);
    static Result<ExchangeChain> build(const std::vector<std::int32_t> &spins, const std::vector<std::uint64_t> &perm,
                                       std::size_t reserved, const char *operation);

    const ConfigTable &first() const noexcept { return tables_.front(); }
    const ConfigTable &last() const noexcept { return tables_.back(); }
    bool is_identity() const noexcept { return positions_.empty(); }
    std::size_t bytes() const noexcept;

    // Column `col` of R into out[a * stride] for every configuration a of first(), by a sparse
    // walk back through the exchanges: the way for a few columns. `scratch` holds
    // 2 * first().size() doubles.
    void sparse_column(std::uint32_t col, double *out, std::size_t stride, double *scratch) const;

    // Builds the row-by-row steps (refused with OutOfMemory beside `reserved` bytes).
    void build_steps(std::size_t reserved, const char *operation);

    // Columns cols[k] of R, k < cols.size() <= COLUMN_BATCH, into out[a * stride + k], through
    // the row-by-row steps (build_steps first); `scratch` holds 2 * size * COLUMN_BATCH doubles.
    void columns(std::span<const std::uint32_t> cols, double *out, std::size_t stride, double *scratch) const;

    static constexpr std::size_t COLUMN_BATCH = 8;

private:
    std::vector<ConfigTable> tables_; // tables_[t]: the order after t exchanges
    std::vector<std::size_t> positions_;
    std::vector<ExchangeStep> steps_;
};

} // namespace morvex::recoupling
