// Fusion-tree moves on OM labels: configuration tables, neighbour exchanges as sparse matrices
// (exchange phases and F-moves), and chains of them for whole permutations.
#include "recoupling/fusion_moves.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/interrupt.hpp"
#include "core/om_basis.hpp"
#include "core/tensor.hpp"
#include "primitives/wigner6j.hpp"

namespace morvex::recoupling {

namespace {

std::size_t sat_add(std::size_t a, std::size_t b) {
    std::size_t s;
    return __builtin_add_overflow(a, b, &s) ? SIZE_MAX : s;
}

std::size_t sat_mul(std::size_t a, std::size_t b) {
    std::size_t p;
    return __builtin_mul_overflow(a, b, &p) ? SIZE_MAX : p;
}

// (-1)^(x/2) for an even doubled sum x.
double phase(std::int64_t x) { return (x / 2) % 2 == 0 ? 1.0 : -1.0; }

bool lexicographic_less(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace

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

std::int32_t ConfigTable::coupled(std::size_t c, std::size_t k) const noexcept {
    const std::size_t n = spins_.size();
    if (k == 0) return spins_[0];
    if (k + 1 >= n) return 0;
    return flat_[c * width_ + (k - 1)];
}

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

double SixJMemo::operator()(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e,
                            std::int32_t f) {
    const Key key{{a, b, c, d, e, f}};
    if (auto it = table_.find(key); it != table_.end()) return it->second;
    const double v = wigner_6j(a, b, c, d, e, f);
    table_.emplace(key, v);
    return v;
}

std::size_t SixJMemo::Hash::operator()(const Key &k) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::int32_t v : k.v) h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Row a: c = coupled spins of a. Exchanging edges 0 and 1 keeps every configuration and gives
// the Clebsch-Gordan exchange phase. Exchanging i and i+1 >= 1 keeps every c_k but c_i:
//   ((c_(i-1) s_i) c_i, s_(i+1)) c_(i+1)  ->  sum_x ((c_(i-1) s_(i+1)) x, s_i) c_(i+1),
// coefficient (-1)^(s_i+s_(i+1)+c_i+x) sqrt((2c_i+1)(2x+1)) {s_i c_(i-1) c_i; s_(i+1) c_(i+1) x}.
ExchangeStep exchange_step(const ConfigTable &before, const ConfigTable &after, std::size_t i, SixJMemo &sixj) {
    const auto &s = before.spins();
    const std::size_t rows = before.size(), width = before.width();
    ExchangeStep step;
    step.start.reserve(rows + 1);
    step.start.push_back(0);
    std::vector<std::int32_t> key(width);
    for (std::size_t a = 0; a < rows; ++a) {
        poll_interrupt(8);
        const auto config = before[a];
        if (i == 0) {
            const std::size_t b = after.find(config);
            if (b < after.size()) {
                step.column.push_back(static_cast<std::uint32_t>(b));
                step.coefficient.push_back(phase(std::int64_t{s[0]} + s[1] - before.coupled(a, 1)));
            }
            step.start.push_back(static_cast<std::uint32_t>(step.column.size()));
            continue;
        }
        const std::int32_t cm = before.coupled(a, i - 1), ci = before.coupled(a, i), cp = before.coupled(a, i + 1);
        const std::int32_t si = s[i], sj = s[i + 1];
        // x couples c_(i-1) with s_(i+1) and, with s_i, makes c_(i+1).
        const std::int64_t lo = std::max(std::abs(std::int64_t{cm} - sj), std::abs(std::int64_t{cp} - si));
        const std::int64_t hi = std::min(std::int64_t{cm} + sj, std::int64_t{cp} + si);
        std::copy(config.begin(), config.end(), key.begin());
        const std::size_t row_start = step.column.size();
        for (std::int64_t x = lo; x <= hi; x += 2) {
            key[i - 1] = static_cast<std::int32_t>(x); // c_i is entry i - 1, as i <= n - 2
            const std::size_t b = after.find(key);
            if (b >= after.size()) continue;
            const double w = sixj(si, cm, ci, sj, cp, static_cast<std::int32_t>(x));
            if (w == 0.0) continue;
            const double root = std::sqrt(static_cast<double>((std::int64_t{ci} + 1) * (x + 1)));
            step.column.push_back(static_cast<std::uint32_t>(b));
            step.coefficient.push_back(phase(std::int64_t{si} + sj + ci + x) * root * w);
        }
        // A row of an orthogonal matrix with one entry is +-1 exactly (the exchange of the last
        // two edges always is).
        if (step.column.size() == row_start + 1)
            step.coefficient.back() = step.coefficient.back() < 0.0 ? -1.0 : 1.0;
        step.start.push_back(static_cast<std::uint32_t>(step.column.size()));
    }
    return step;
}

std::size_t exchange_step_bound(std::size_t count, std::int32_t s_i, std::int32_t s_next) {
    const std::size_t per_row = static_cast<std::size_t>(std::min(s_i, s_next)) + 1;
    return sat_add(sat_mul(sat_add(count, 1), sizeof(std::uint32_t)),
                   sat_mul(sat_mul(count, per_row), sizeof(std::uint32_t) + sizeof(double) + 64));
}

std::vector<std::size_t> exchange_positions(const std::vector<std::uint64_t> &perm) {
    std::vector<std::uint64_t> cur(perm.size());
    for (std::size_t k = 0; k < cur.size(); ++k) cur[k] = k;
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < perm.size(); ++j) {
        std::size_t k = static_cast<std::size_t>(std::find(cur.begin() + static_cast<std::ptrdiff_t>(j), cur.end(),
                                                           perm[j]) -
                                                 cur.begin());
        for (; k > j; --k) {
            std::swap(cur[k - 1], cur[k]);
            out.push_back(k - 1);
        }
    }
    return out;
}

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
    const std::vector<std::size_t> positions = exchange_positions(perm);
    // Everything the chain holds at once: its steps, both end tables and the two tables of the
    // step being built, and the memo of 6j symbols (one entry per coefficient at most).
    std::size_t peak = sat_add(reserved, sat_mul(4, first->bytes()));
    {
        std::vector<std::int32_t> s = spins;
        for (std::size_t i : positions) {
            peak = sat_add(peak, exchange_step_bound(first->size(), s[i], s[i + 1]));
            std::swap(s[i], s[i + 1]);
        }
    }
    check_peak(operation, peak);

    ExchangeChain chain;
    chain.steps_.reserve(positions.size());
    std::vector<std::int32_t> s = spins;
    ConfigTable before = *first;
    SixJMemo sixj;
    for (std::size_t i : positions) {
        std::swap(s[i], s[i + 1]);
        auto after = ConfigTable::of(s);
        if (!after) return fail(after.error());
        chain.steps_.push_back(exchange_step(before, *after, i, sixj));
        before = std::move(*after);
    }
    chain.first_ = std::move(*first);
    chain.last_ = std::move(before);
    return chain;
}

void ExchangeChain::columns(std::span<const std::uint32_t> cols, double *out, std::size_t stride,
                            double *scratch) const {
    constexpr std::size_t B = COLUMN_BATCH;
    const std::size_t n = first_.size();
    double *v = scratch, *w = scratch + n * B;
    std::fill(v, v + n * B, 0.0);
    for (std::size_t k = 0; k < cols.size(); ++k) v[std::size_t{cols[k]} * B + k] = 1.0;
    // Backwards through the chain: v holds columns of T_(t+1) ... T_N, then T_t v.
    for (std::size_t t = steps_.size(); t-- > 0;) {
        const ExchangeStep &step = steps_[t];
        for (std::size_t a = 0; a < n; ++a) {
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
