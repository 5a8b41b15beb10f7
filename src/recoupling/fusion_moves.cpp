// Fusion-tree moves on OM labels: configuration tables, neighbour exchanges as sparse matrices
// (exchange phases and F-moves), and chains of them for whole permutations. docs/recoupling.md
// derives every phase and factor.
#include "recoupling/fusion_moves.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/om_basis.hpp"
#include "core/tensor.hpp"
#include "primitives/wigner6j.hpp"

namespace morvex::recoupling {

namespace {

// Strict lexicographic order on doubled spins; find and with_prefix both binary-search the flat
// table with it, so the table must already be sorted in this order.
bool lexicographic_less(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace

// Each configuration is stored row-major in flat_, width_ entries per row. The rows keep the
// enumeration's order, which the binary searches below rely on being ascending. An enumeration
// failure is passed on before any field is set.
Result<ConfigTable> ConfigTable::of(std::vector<std::int32_t> spins) {
    std::vector<Spin> s;
    s.reserve(spins.size());
    for (std::int32_t t : spins) s.push_back(Spin::unchecked(t));
    auto configs = enumerate_alpha(s);
    if (!configs) return fail(configs.error());
    ConfigTable table;
    table.spins_ = std::move(spins);
    table.width_ = configs->width();
    table.count_ = configs->size();
    table.flat_.reserve(table.width_ * table.count_);
    for (std::span<const Spin> c : *configs)
        for (Spin a : c) table.flat_.push_back(a.twice());
    return table;
}

// Flattens the configurations the spec already holds, in the same row-major layout. There is no
// enumeration here, so there is no failure path.
ConfigTable ConfigTable::of(const CGSpec &spec) {
    const OmConfigs &configs = spec.om_configs();
    ConfigTable table;
    table.spins_ = spec.doubled_spins();
    table.width_ = configs.width();
    table.count_ = configs.size();
    table.flat_.reserve(table.width_ * table.count_);
    for (std::span<const Spin> c : configs)
        for (Spin a : c) table.flat_.push_back(a.twice());
    return table;
}

// Maps the tree's coupled spins onto stored entries. For n = 4 (width 2), c_0 is s_0, c_1 and c_2
// are entries 0 and 1 of row c, and c_3 is the closing 0. The k == 0 test comes first, so a
// one-spin list still gives s_0 for c_0.
std::int32_t ConfigTable::coupled(std::size_t c, std::size_t k) const noexcept {
    const std::size_t n = spins_.size();
    if (k == 0) return spins_[0];
    if (k + 1 >= n) return 0;
    return flat_[c * width_ + (k - 1)];
}

// The loop is a lower bound: lo ends at the first row not less than config. The equality test then
// tells a hit from the insertion point of a miss. config must hold width() entries.
std::size_t ConfigTable::find(std::span<const std::int32_t> config) const noexcept {
    std::size_t lo = 0, hi = count_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (lexicographic_less((*this)[mid], config)) lo = mid + 1;
        else hi = mid;
    }
    if (lo < count_ && std::equal(config.begin(), config.end(), (*this)[lo].begin())) return lo;
    return count_;
}

// The first search finds the first row whose head is not below prefix. The second, starting there,
// finds the first row whose head is above it. An empty prefix compares equal to every head, so it
// gives the whole table {0, size()}. prefix.size() must not exceed width().
std::pair<std::size_t, std::size_t> ConfigTable::with_prefix(std::span<const std::int32_t> prefix) const noexcept {
    auto head = [&](std::size_t c) { return (*this)[c].first(prefix.size()); };
    std::size_t lo = 0, hi = count_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (lexicographic_less(head(mid), prefix)) lo = mid + 1;
        else hi = mid;
    }
    std::size_t end = lo, top = count_;
    while (end < top) {
        const std::size_t mid = end + (top - end) / 2;
        if (lexicographic_less(prefix, head(mid))) top = mid;
        else end = mid + 1;
    }
    return {lo, end};
}

namespace {

// T[a, b] of an F-move (i >= 1) between a row with c_i = ci and a column with c_i = x, both with
// c_(i-1) = cm and c_(i+1) = cp.
double fmove(std::int32_t si, std::int32_t sj, std::int32_t cm, std::int32_t ci, std::int32_t cp, std::int32_t x) {
    // A zero 6j symbol returns before the sign and root are formed, so exchange_row stores no
    // entry for it.
    const double w = wigner_6j(si, cm, ci, sj, cp, x);
    if (w == 0.0) return 0.0;
    // One candidate for c_i: the block is 1 x 1 and orthogonal, so +-1 exactly (the exchange of
    // the last two edges always is).
    const std::int64_t lo = std::max(std::abs(std::int64_t{cm} - si), std::abs(std::int64_t{cp} - sj));
    const std::int64_t hi = std::min(std::int64_t{cm} + si, std::int64_t{cp} + sj);
    const double sign = phase(std::int64_t{si} + sj + ci + x);
    if (lo == hi) return (sign * w < 0.0) ? -1.0 : 1.0;
    // In doubled units 2c+1 is ci+1. For example, ci = 2 and x = 4 give sqrt(3 * 5). The product
    // is formed in 64 bits.
    return sign * std::sqrt(static_cast<double>((std::int64_t{ci} + 1) * (std::int64_t{x} + 1))) * w;
}

} // namespace

// For i == 0, c_1 and every later coupling are the same in either order of s_0 and s_1. So row a
// maps to the identical entries in after, and a miss emits nothing.
void exchange_row(const ConfigTable &before, const ConfigTable &after, std::size_t i, std::size_t a,
                  std::vector<std::int32_t> &key, const std::function<void(std::size_t, double)> &emit) {
    const auto &s = before.spins();
    const auto config = before[a];
    if (i == 0) {
        const std::size_t b = after.find(config);
        if (b < after.size()) emit(b, phase(std::int64_t{s[0]} + s[1] - before.coupled(a, 1)));
        return;
    }
    // coupled returns 0 for c_(n-1), so exchanging the last two edges closes on spin zero.
    const std::int32_t cm = before.coupled(a, i - 1), ci = before.coupled(a, i), cp = before.coupled(a, i + 1);
    const std::int32_t si = s[i], sj = s[i + 1];
    // x couples c_(i-1) with s_(i+1) and, with s_i, makes c_(i+1).
    const std::int64_t lo = std::max(std::abs(std::int64_t{cm} - sj), std::abs(std::int64_t{cp} - si));
    const std::int64_t hi = std::min(std::int64_t{cm} + sj, std::int64_t{cp} + si);
    // key starts as a copy of row a, and each candidate changes only entry i-1. It is reused
    // across calls, so no row allocates.
    key.assign(config.begin(), config.end());
    for (std::int64_t x = lo; x <= hi; x += 2) {
        key[i - 1] = static_cast<std::int32_t>(x); // c_i is entry i - 1, as i <= n - 2
        const std::size_t b = after.find(key);
        if (b >= after.size()) continue;
        const double t = fmove(si, sj, cm, ci, cp, static_cast<std::int32_t>(x));
        if (t != 0.0) emit(b, t);
    }
}

// The step is stored as compressed rows: the non-zeros of row a are column/coefficient[start[a] ..
// start[a+1]). start[0] is 0, and one start is pushed after each row.
ExchangeStep exchange_step(const ConfigTable &before, const ConfigTable &after, std::size_t i) {
    const std::size_t rows = before.size();
    ExchangeStep step;
    step.start.reserve(rows + 1);
    step.start.push_back(0);
    std::vector<std::int32_t> key;
    const auto emit = [&](std::size_t b, double t) {
        step.column.push_back(static_cast<std::uint32_t>(b));
        step.coefficient.push_back(t);
    };
    for (std::size_t a = 0; a < rows; ++a) {
        poll_interrupt(8);
        exchange_row(before, after, i, a, key, emit);
        step.start.push_back(static_cast<std::uint32_t>(step.column.size()));
    }
    return step;
}

// hi - lo of exchange_row's x range is at most 2 min(s_i, s_next), so a row has at most min + 1
// entries. For s_i = 1, s_next = 2 and count = 10, the bound is 11*4 + 20*(4+8+64) = 1564 bytes.
std::size_t exchange_step_bound(std::size_t count, std::int32_t s_i, std::int32_t s_next) {
    const std::size_t per_row = static_cast<std::size_t>(std::min(s_i, s_next)) + 1;
    return saturating_add(saturating_mul(saturating_add(count, 1), sizeof(std::uint32_t)),
                          saturating_mul(saturating_mul(count, per_row), sizeof(std::uint32_t) + sizeof(double) + 64));
}

// cur[k] is the input edge now at position k. Each perm[j] is bubbled left from where it sits to
// j, and every swap records its left position. For perm {2,0,1} this gives {1,0}, two exchanges,
// matching its two inversions. perm must be a permutation of 0 .. n-1.
std::vector<std::size_t> exchange_positions(const std::vector<std::uint64_t> &perm) {
    std::vector<std::uint64_t> cur(perm.size());
    for (std::size_t k = 0; k < cur.size(); ++k) cur[k] = k;
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < perm.size(); ++j) {
        std::size_t k = static_cast<std::size_t>(
            std::find(cur.begin() + static_cast<std::ptrdiff_t>(j), cur.end(), perm[j]) - cur.begin());
        for (; k > j; --k) {
            std::swap(cur[k - 1], cur[k]);
            out.push_back(k - 1);
        }
    }
    return out;
}

// Quadratic pair count; for a permutation it equals the size of exchange_positions' result.
std::size_t inversions(const std::vector<std::uint64_t> &perm) {
    std::size_t n = 0;
    for (std::size_t a = 0; a < perm.size(); ++a)
        for (std::size_t b = a + 1; b < perm.size(); ++b)
            if (perm[a] > perm[b]) ++n;
    return n;
}

Result<ExchangeChain> ExchangeChain::build(const std::vector<std::int32_t> &spins,
                                           const std::vector<std::uint64_t> &perm, std::size_t reserved,
                                           const char *operation) {
    auto first = ConfigTable::of(spins);
    if (!first) return fail(first.error());
    return build(std::move(*first), perm, reserved, operation);
}

// The spins are copied through `first` before first_table is moved into tables_. After the move,
// the pointer refers to a moved-from table and must not be read.
Result<ExchangeChain> ExchangeChain::build(ConfigTable first_table, const std::vector<std::uint64_t> &perm,
                                           std::size_t reserved, const char *operation) {
    const ConfigTable *first = &first_table;
    ExchangeChain chain;
    chain.positions_ = exchange_positions(perm);
    // Every table has as many configurations as the first (the count does not depend on the order
    // of the spins), and as many entries.
    check_peak(operation, saturating_add(reserved, saturating_mul(chain.positions_.size() + 2,
                                                                  saturating_add(first->bytes(), 64))));
    chain.tables_.reserve(chain.positions_.size() + 1);
    std::vector<std::int32_t> s = first->spins();
    chain.tables_.push_back(std::move(first_table));
    for (std::size_t i : chain.positions_) {
        // Applying each recorded swap in turn makes tables_[t+1] the order after t+1 exchanges. An
        // identity perm leaves a single table, so first() and last() coincide.
        std::swap(s[i], s[i + 1]);
        auto next = ConfigTable::of(s);
        if (!next) return fail(next.error());
        chain.tables_.push_back(std::move(*next));
    }
    return chain;
}

// Steps count only once build_steps has made them.
std::size_t ExchangeChain::bytes() const noexcept {
    std::size_t b = 0;
    for (const ConfigTable &t : tables_) b = saturating_add(b, t.bytes());
    for (const ExchangeStep &st : steps_) b = saturating_add(b, st.bytes());
    return b;
}

// The call is idempotent and does nothing for an identity chain. The budget check covers every
// step's bound on top of the tables already held, before any step allocates. steps_[t] maps
// tables_[t] to tables_[t+1].
void ExchangeChain::build_steps(std::size_t reserved, const char *operation) {
    if (!steps_.empty() || positions_.empty()) return;
    std::size_t peak = saturating_add(reserved, bytes());
    for (std::size_t t = 0; t < positions_.size(); ++t) {
        const auto &s = tables_[t].spins();
        peak = saturating_add(peak, exchange_step_bound(tables_[t].size(), s[positions_[t]], s[positions_[t] + 1]));
    }
    check_peak(operation, peak);
    steps_.reserve(positions_.size());
    for (std::size_t t = 0; t < positions_.size(); ++t)
        steps_.push_back(exchange_step(tables_[t], tables_[t + 1], positions_[t]));
}

// Computes T_1 ... T_N e_col, applying T_N first. v and w are the two halves of scratch, and
// support lists the indices where v may be non-zero. Each v[b] is cleared as it is read, so the
// half that becomes w after the swap is all zero again. No dense clear is needed between steps.
void ExchangeChain::sparse_column(std::uint32_t col, double *out, std::size_t stride, double *scratch) const {
    const std::size_t n = first().size();
    double *v = scratch, *w = scratch + n;
    std::fill(v, v + 2 * n, 0.0);
    std::vector<std::uint32_t> support{col}, next;
    v[col] = 1.0;
    std::vector<std::int32_t> key;
    for (std::size_t t = positions_.size(); t-- > 0;) {
        const ConfigTable &before = tables_[t], &after = tables_[t + 1];
        next.clear();
        for (std::uint32_t b : support) {
            const double vb = v[b];
            v[b] = 0.0;
            if (vb == 0.0) continue;
            // Column b of this exchange is row b of the exchange back (exchange_row).
            exchange_row(after, before, positions_[t], b, key, [&](std::size_t a, double coefficient) {
                if (w[a] == 0.0) next.push_back(static_cast<std::uint32_t>(a));
                w[a] += coefficient * vb;
            });
        }
        poll_interrupt(support.size() * 8 + 1);
        // Duplicates in `next` (an entry that cancelled to zero and came back) are harmless: the
        // value is read and cleared once.
        support.swap(next);
        std::swap(v, w);
    }
    // Every row is written, zeros included, so out needs no prior clearing.
    for (std::size_t a = 0; a < n; ++a) out[a * stride] = v[a];
}

void ExchangeChain::columns(std::span<const std::uint32_t> cols, double *out, std::size_t stride,
                            double *scratch) const {
    constexpr std::size_t B = COLUMN_BATCH;
    const std::size_t n = first().size();
    // Batch layout is v[config * B + slot], so the B columns of one configuration are contiguous
    // for the inner loop. Slots past cols.size() stay zero throughout and are never copied out.
    double *v = scratch, *w = scratch + n * B;
    std::fill(v, v + n * B, 0.0);
    for (std::size_t k = 0; k < cols.size(); ++k) v[std::size_t{cols[k]} * B + k] = 1.0;
    // Backwards through the chain: v holds columns of T_(t+1) ... T_N, then T_t v.
    for (std::size_t t = steps_.size(); t-- > 0;) {
        const ExchangeStep &step = steps_[t];
        for (std::size_t a = 0; a < n; ++a) {
            // Row a of w is computed as sum_e T[a, column[e]] times row column[e] of v, that is
            // T_t v. The whole row is then overwritten, so w needs no clearing.
            double acc[B] = {};
            for (std::uint32_t e = step.start[a]; e < step.start[a + 1]; ++e) {
                const double c = step.coefficient[e];
                const double *src = v + std::size_t{step.column[e]} * B;
                for (std::size_t k = 0; k < B; ++k) acc[k] += c * src[k];
            }
            std::memcpy(w + a * B, acc, sizeof acc);
        }
        poll_interrupt(step.column.size() * B);
        std::swap(v, w);
    }
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t k = 0; k < cols.size(); ++k) out[a * stride + k] = v[a * B + k];
}

} // namespace morvex::recoupling
