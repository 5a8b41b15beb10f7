// Enumeration of OM configurations without recursion. The coupling range of every level is
// worked out first: the values an intermediate spin can reach from the left that can still close
// to zero on the right. Every value of such a range lies on at least one configuration, so the
// ranges bound the list, give its exact length by counting paths before anything is stored, and
// let the walk (an explicit stack of one cursor per level) visit no dead end.
#include "core/om_basis.hpp"

#include "core/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/interrupt.hpp"
#include "core/tensor.hpp"

namespace morvex {

namespace {

// The doubled spins lo, lo+2, ..., hi; empty when lo > hi.
struct Range {
    std::int64_t lo, hi;
};

// Values beyond this are kept only as "too large": a sum of many doubled spins cannot wrap, and
// anything above the 32-bit range is refused anyway.
constexpr std::int64_t CAP = std::int64_t{1} << 40;

// Every value some x of r couples with s to. The intervals [|x - s|, x + s] of neighbouring x
// overlap, so the union is one range again.
Range couple(Range r, std::int64_t s) {
    if (r.lo > r.hi) return r; // nothing couples from nothing
    std::int64_t lo;
    if (s >= r.lo && s <= r.hi) lo = (r.lo + s) % 2; // |x - s| reaches 0 or 1 inside the range
    else lo = std::min(std::abs(r.lo - s), std::abs(r.hi - s));
    std::int64_t hi = r.hi + s;
    if (hi > CAP) hi = CAP + (lo & 1);
    return {lo, hi};
}

Range intersect(Range a, Range b) {
    if (((a.lo ^ b.lo) & 1) != 0) return {1, 0};
    return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)};
}

std::size_t length(Range r) { return r.lo > r.hi ? 0 : static_cast<std::size_t>((r.hi - r.lo) / 2 + 1); }

std::string spin_text(std::int64_t twice) {
    return twice % 2 == 0 ? std::to_string(twice / 2) : std::to_string(twice) + "/2";
}

// allowed[L]: the values alpha_L takes on some configuration. alpha_0 comes from s_0 (x) s_1,
// alpha_L from alpha_{L-1} (x) s_{L+1}, and the last one must equal s_{n-1}.
std::vector<Range> allowed_ranges(const std::vector<Spin> &spins) {
    const std::size_t n = spins.size(), w = n - 2;
    std::vector<Range> allowed(w);
    // Right to left: the values from which s_{L+2} ... s_{n-2} can still reach s_{n-1}.
    Range closing{spins[n - 1].twice(), spins[n - 1].twice()};
    for (std::size_t L = w; L-- > 0;) {
        allowed[L] = closing;
        closing = couple(closing, spins[L + 1].twice());
    }
    // Left to right: what can be reached, kept to what can close.
    Range reach{spins[0].twice(), spins[0].twice()};
    for (std::size_t L = 0; L < w; ++L) {
        reach = intersect(couple(reach, spins[L + 1].twice()), allowed[L]);
        allowed[L] = reach;
    }
    return allowed;
}

// The number of configurations: paths through the ranges, counted level by level with prefix
// sums, saturating at SIZE_MAX (prefix sums of saturated counts stay exact in 128 bits).
//
// Each path of a level runs on to at least one configuration of its own, so a level's total is a
// lower bound of the list's length: once it reaches `enough`, counting stops and answers it, a
// count that only needs to be known to be too large.
std::size_t count_paths(const std::vector<Spin> &spins, const std::vector<Range> &allowed, std::size_t enough) {
    using Wide = unsigned __int128;
    constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
    auto clamp = [](Wide v) { return v > MAX ? MAX : static_cast<std::size_t>(v); };
    const std::size_t w = allowed.size();
    std::vector<std::size_t> prev(length(allowed[0]), 1), cur;
    std::vector<Wide> prefix;
    if (prev.size() >= enough) return enough;
    for (std::size_t L = 1; L < w; ++L) {
        const Range from = allowed[L - 1], to = allowed[L];
        const std::int64_t s = spins[L + 1].twice();
        prefix.assign(prev.size() + 1, 0);
        for (std::size_t i = 0; i < prev.size(); ++i) prefix[i + 1] = prefix[i] + prev[i];
        cur.assign(length(to), 0);
        Wide total = 0;
        // b couples from exactly the a of `from` with |b - s| <= a <= b + s.
        for (std::size_t j = 0; j < cur.size(); ++j) {
            if ((j & 4095) == 4095) poll_interrupt(4096);
            const std::int64_t b = to.lo + 2 * static_cast<std::int64_t>(j);
            const std::int64_t lo = std::max(std::abs(b - s), from.lo), hi = std::min(b + s, from.hi);
            if (lo > hi) continue;
            cur[j] = clamp(prefix[static_cast<std::size_t>((hi - from.lo) / 2) + 1] -
                           prefix[static_cast<std::size_t>((lo - from.lo) / 2)]);
            total += cur[j];
        }
        poll_interrupt(prev.size() + (cur.size() & 4095));
        if (total >= enough) return enough;
        prev.swap(cur);
    }
    return prev.empty() ? 0 : prev[0];
}

// The coupling ranges of n >= 3 spins, checked: empty when nothing couples to zero, InvalidCGTSpec
// when an intermediate spin could pass the 32-bit range. Refuses (OutOfMemory) ranges too wide to
// count.
Result<std::vector<Range>> checked_ranges(const std::vector<Spin> &spins) {
    const std::size_t w = spins.size() - 2;
    check_peak("OM enumeration", w * sizeof(Range));
    std::vector<Range> allowed = allowed_ranges(spins);
    std::size_t widest = 0;
    for (std::size_t L = 0; L < w; ++L) {
        if (allowed[L].lo > allowed[L].hi) return std::vector<Range>{}; // nothing couples to zero
        if (allowed[L].hi > std::numeric_limits<std::int32_t>::max()) {
            return fail(MorvexError::invalid_cgt_spec(str_cat(
                "Edge spins ", spin_list_display(spins),
                " couple to intermediate spins up to j=", spin_text(allowed[L].hi),
                ", beyond the largest spin representable, j=", spin_text(std::numeric_limits<std::int32_t>::max()))));
        }
        widest = std::max(widest, length(allowed[L]));
    }
    // Counting holds three arrays of the widest level.
    check_peak("OM enumeration", saturating_mul(widest, 2 * sizeof(std::size_t) + sizeof(unsigned __int128)));
    return allowed;
}

} // namespace

Result<std::size_t> count_alpha(const std::vector<Spin> &spins) {
    if (spins.size() <= 2) return std::size_t{1};
    auto allowed = checked_ranges(spins);
    if (!allowed) return fail(allowed.error());
    if (allowed->empty()) return std::size_t{0};
    return count_paths(spins, *allowed, std::numeric_limits<std::size_t>::max());
}

Result<OmConfigs> enumerate_alpha(const std::vector<Spin> &spins) {
    const std::size_t n = spins.size();
    OmConfigs out;
    if (n <= 2) {
        out.count_ = 1;
        return out;
    }
    const std::size_t w = n - 2;
    out.width_ = w;
    auto checked = checked_ranges(spins);
    if (!checked) return fail(checked.error());
    if (checked->empty()) return out;
    const std::vector<Range> &allowed = *checked;

    // The list holds count * w spins. A count that only has to be known to be too large is not
    // finished: first up to what passes without the budget, then up to the budget.
    const std::size_t config_bytes = w * sizeof(Spin);
    auto list_bytes = [&](std::size_t count) { return Peak().items(count, config_bytes).items(w, 16).total(); };
    const std::size_t small = UNBUDGETED_BYTES / config_bytes + 1;
    std::size_t count = count_paths(spins, allowed, small);
    if (count == small) {
        const std::size_t budget = memory_budget();
        count = count_paths(spins, allowed, budget / config_bytes + 1);
        if (list_bytes(count) > budget)
            refuse_peak(str_cat("OM enumeration of ", n, " spins"), list_bytes(count), budget);
    }

    // Depth-first over the levels, smallest value first at each: the configurations come out in
    // ascending lexicographic order. cur[L] is the value alpha_L holds, top[L] the last it takes
    // under the current prefix.
    out.flat_.reserve(count * w);
    std::vector<std::int64_t> cur(w), top(w);
    std::size_t L = 0;
    cur[0] = allowed[0].lo;
    top[0] = allowed[0].hi;
    for (;;) {
        if (cur[L] > top[L]) { // level L is exhausted: back up one
            if (L == 0) break;
            --L;
            cur[L] += 2;
            continue;
        }
        if (L + 1 == w) { // a whole configuration
            invariant(out.count_ != count,
                      [&] { return str_cat("OM enumeration: more configurations than the ", count, " counted"); });
            for (std::size_t k = 0; k < w; ++k) out.flat_.push_back(Spin::unchecked(static_cast<std::int32_t>(cur[k])));
            ++out.count_;
            poll_interrupt(w);
            cur[L] += 2;
            continue;
        }
        // alpha_{L+1} runs over alpha_L (x) s_{L+2}, within what can still close.
        const std::int64_t s = spins[L + 2].twice();
        const Range r = allowed[L + 1];
        ++L;
        cur[L] = std::max(std::abs(cur[L - 1] - s), r.lo);
        top[L] = std::min(cur[L - 1] + s, r.hi);
    }
    invariant(out.count_ == count,
              [&] { return str_cat("OM enumeration: ", out.count_, " configurations, ", count, " counted"); });
    return out;
}

} // namespace morvex
