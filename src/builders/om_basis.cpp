// Depth-first enumeration of OM configurations. One path is pushed and popped along the walk and
// copied only when a configuration is accepted. Branches that can no longer close to spin zero
// are cut using the coupling range of the spins still to come; this changes only the work done,
// never the list or its order. A list too large for the machine's memory is refused with
// OutOfMemory while it grows, before the kernel's OOM killer would end the process.
#include "builders/om_basis.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/interrupt.hpp"
#include "core/tensor.hpp"
#include "error/error.hpp"
#include "primitives/triangle.hpp"

namespace morvex {

namespace {

// The doubled spins reachable by coupling a run of spins: every value lo, lo+2, ..., hi.
struct Range {
    std::int64_t lo, hi;
};

Range couple(Range r, std::int64_t s) {
    std::int64_t lo;
    if (s >= r.lo && s <= r.hi)
        lo = (r.lo + s) % 2;  // |x - s| reaches 0 or 1 inside the range
    else
        lo = std::min(std::abs(r.lo - s), std::abs(r.hi - s));
    return {lo, r.hi + s};
}

bool contains(Range r, std::int64_t x) { return x >= r.lo && x <= r.hi && (x - r.lo) % 2 == 0; }

// Heap bytes one accepted configuration costs: its vector in the output list plus its own block of
// n-2 spins as malloc hands it out (8 bytes of header, 16-byte granules, 32 bytes at least).
std::size_t bytes_per_config(std::size_t n) {
    const std::size_t block = std::max<std::size_t>(32, ((n - 2) * sizeof(Spin) + 8 + 15) / 16 * 16);
    return sizeof(OmConfig) + block;
}

// Below this estimate nobody asks the system how much memory there is.
constexpr std::size_t UNCHECKED_BYTES = std::size_t{64} << 20;

struct Walk {
    const std::vector<Spin> &spins;
    // closing[d]: the values the intermediate spin after coupling edge d must take so that the
    // edges d+1 ... n-1 can still bring the total to zero (the coupling range of those edges).
    std::vector<Range> closing;
    OmConfig path;
    std::vector<OmConfig> out;
    std::size_t config_bytes;  // bytes_per_config(n)
    std::size_t budget = 0;    // memory_budget(), asked once the list passes UNCHECKED_BYTES

    void accept() {
        const std::size_t bytes = (out.size() + 1) * config_bytes;
        if (bytes > UNCHECKED_BYTES) {
            if (budget == 0) budget = memory_budget();
            if (bytes > budget)
                throw OutOfMemory(str_cat("OM enumeration of ", spins.size(), " spins stopped after ", out.size(),
                                          " configurations: the list would need more than ", budget,
                                          " bytes, half of the memory available"));
        }
        out.push_back(path);
    }

    void recurse(std::size_t depth, std::int64_t current) {
        const std::size_t n = spins.size();
        if (depth == n - 1) {
            if (current == spins[n - 1].twice()) accept();
            return;
        }
        poll_interrupt(n);  // a node costs about one configuration's copy
        const std::int64_t s = spins[depth].twice();
        const Range r = closing[depth];
        if ((r.lo - (current + s)) % 2 != 0) return;  // parities disagree: nothing closes
        std::int64_t lo = std::max(std::abs(current - s), r.lo);
        const std::int64_t hi = std::min(current + s, r.hi);
        for (std::int64_t b = lo; b <= hi; b += 2) {
            if (b > std::numeric_limits<std::int32_t>::max())
                fatal(str_cat("OM enumeration: intermediate doubled spin ", b, " exceeds the 32-bit range"));
            path.push_back(Spin::unchecked(static_cast<std::int32_t>(b)));
            recurse(depth + 1, b);
            path.pop_back();
        }
    }
};

} // namespace

std::vector<OmConfig> enumerate_alpha(const std::vector<Spin> &spins) {
    const std::size_t n = spins.size();
    if (n <= 2) return {OmConfig{}};

    Walk w{spins, std::vector<Range>(n), {}, {}, bytes_per_config(n)};
    // closing[d] for d = n-2 is just {s_{n-1}}; earlier ones add one spin each.
    Range r{spins[n - 1].twice(), spins[n - 1].twice()};
    for (std::size_t d = n - 1; d-- > 0;) {
        w.closing[d] = r;
        r = couple(r, spins[d].twice());
    }
    // The first intermediate spin comes from coupling s_0 with s_1; it is stored at depth 1.
    w.path.reserve(n - 2);
    const std::int64_t s0 = spins[0].twice(), s1 = spins[1].twice();
    const Range c = w.closing[1];
    for (std::int64_t e = std::abs(s0 - s1); e <= s0 + s1; e += 2) {
        if (!contains(c, e)) {
            if (e > c.hi) break;
            continue;
        }
        if (e > std::numeric_limits<std::int32_t>::max())
            fatal(str_cat("OM enumeration: intermediate doubled spin ", e, " exceeds the 32-bit range"));
        w.path.push_back(Spin::unchecked(static_cast<std::int32_t>(e)));
        w.recurse(2, e);
        w.path.pop_back();
    }
    // The walk visits configurations in ascending lexicographic order already; a stable sort
    // would leave the list unchanged, so none is made.
    return std::move(w.out);
}

} // namespace morvex
