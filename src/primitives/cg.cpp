// clebsch_gordan: selection rules, the process-wide memo CG_CACHE, and the choice between the
// binary64 formula (kept wherever it is proven within 2 ulp) and the correctly rounded value
// (from a proven double-word evaluation where it decides, else from exact integers).
#include "primitives/cg.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/interrupt.hpp"
#include "core/process_wide.hpp"
#include "primitives/cg_eval.hpp"
#include "primitives/cg_memo.hpp"

namespace morvex {

CgMemo &cg_memo() { return process_wide<CgMemo>(); }

namespace {

// |m| <= j with m of the parity of j, on doubled values.
bool is_magnetic_state(std::int64_t two_j, std::int64_t two_m) {
    return std::llabs(two_m) <= two_j && (two_j - two_m) % 2 == 0;
}

// Up to four coefficients of one spin triple are equal up to sign:
//   <j1 -m1; j2 -m2 | J -M> = (-1)^(j1+j2-J) <j1 m1; j2 m2 | J M>, and, when j1 = j2,
//   <j1 m2; j1 m1 | J M> = (-1)^(2j1-J) <j1 m1; j1 m2 | J M>.
// Everything beyond the binary64 formula (the enclosure that proves it, the correctly rounded
// fallback) is computed for one representative of each such orbit, its least (m1, m2), and
// shared. So a coefficient's value does not depend on which member is evaluated first, and a
// table of a whole triple does that work once per orbit.
struct Member {
    std::int32_t m1, m2;
    bool negate; // its exact value is minus the representative's
};

struct Orbit {
    std::array<Member, 4> members; // members[0] is the representative
    int count;
};

// The orbit of (m1, m2), each member's sign taken relative to the representative.
Orbit orbit_of(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2, std::int32_t two_J) {
    const bool odd = ((std::int64_t{two_j1} + two_j2 - two_J) / 2) % 2 != 0;
    std::array<Member, 4> all{{{two_m1, two_m2, false}, {-two_m1, -two_m2, odd}}};
    int n = 2;
    if (two_j1 == two_j2) {
        all[n++] = {two_m2, two_m1, odd};
        all[n++] = {-two_m2, -two_m1, false};
    }
    std::sort(all.begin(), all.begin() + n,
              [](const Member &a, const Member &b) { return a.m1 != b.m1 ? a.m1 < b.m1 : a.m2 < b.m2; });
    Orbit o{{}, 0};
    for (int i = 0; i < n; ++i) {
        if (o.count > 0 && all[i].m1 == o.members[o.count - 1].m1 && all[i].m2 == o.members[o.count - 1].m2) continue;
        o.members[o.count++] = {all[i].m1, all[i].m2, all[i].negate != all[0].negate};
    }
    return o;
}

// The work an orbit shares, done on first need.
class OrbitWork {
public:
    explicit OrbitWork(const RacahIndices &representative) : rep_(representative) {}

    // The value of a member: the binary64 formula at its own indices where the representative's
    // enclosure proves it within 2 ulp, else the correctly rounded value.
    double value(const RacahIndices &own, bool negate) {
        if (const std::optional<double> d = cg_racah_formula(own)) {
            if (!tried_) {
                enclosure_ = cg_racah_enclosure(rep_);
                tried_ = true;
            }
            if (enclosure_) {
                CoefficientEnclosure e = *enclosure_;
                if (negate) e.X = dw::neg(e.X);
                if (cg_proven_within_two_ulp(e, *d)) return *d;
            }
        }
        if (!rounded_) rounded_ = rounded();
        if (*rounded_ == 0.0) return 0.0; // an exact zero is +0.0 for every member
        return negate ? -*rounded_ : *rounded_;
    }

private:
    // Correctly rounded values are unique, so whichever evaluation decides gives the same bits.
    double rounded() const {
        if (enclosure_)
            if (std::optional<double> v = cg_rounded_from(*enclosure_)) return *v;
        if (std::optional<double> v = cg_scaled_rounded(rep_)) return *v;
        return cg_exact(rep_);
    }

    RacahIndices rep_;
    bool tried_ = false;
    std::optional<CoefficientEnclosure> enclosure_;
    std::optional<double> rounded_;
};

// The work of evaluating the coefficients of one orbit, for interrupt polls: Racah's sum has
// kmax - kmin + 1 terms, and each member's binary64 formula, the shared enclosure or the scaled
// evaluation costs some tens of operations per term (about 15 ns each at 2j = 498). Counting one
// unit per coefficient instead let a table of 2j = 498, 15 million terms, finish between checks.
constexpr std::uint64_t TERM_WORK = 16;
std::uint64_t orbit_work(const RacahIndices &representative, int members) {
    const auto terms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(representative.kmax - representative.kmin, 0)) + 1;
    return TERM_WORK * terms * static_cast<std::uint64_t>(members);
}

RacahIndices indices_of(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J, const Member &m) {
    return racah_indices(two_j1, m.m1, two_j2, m.m2, two_J, m.m1 + m.m2);
}

double compute(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2, std::int32_t two_J,
               std::int32_t two_M) {
    // A magnetic number outside -j..j is no state of the spin, whatever its parity: zero.
    if (!is_magnetic_state(two_j1, two_m1) || !is_magnetic_state(two_j2, two_m2) || !is_magnetic_state(two_J, two_M))
        return 0.0;
    // Coupling with spin 0 is the identity (the rules above leave only m1 = 0, J = j2, M = m2).
    if (two_j1 == 0 || two_j2 == 0) return 1.0;
    const Orbit o = orbit_of(two_j1, two_m1, two_j2, two_m2, two_J);
    const RacahIndices representative = indices_of(two_j1, two_j2, two_J, o.members[0]);
    poll_interrupt(orbit_work(representative, 1));
    OrbitWork work(representative);
    bool negate = false;
    for (int i = 0; i < o.count; ++i)
        if (o.members[i].m1 == two_m1 && o.members[i].m2 == two_m2) negate = o.members[i].negate;
    return work.value(racah_indices(two_j1, two_m1, two_j2, two_m2, two_J, two_M), negate);
}

// The rules on the spins alone, in 64 bits so that no sum of doubled arguments wraps. Negative
// spins fail the triangle rule, since |j1 - j2| > j1 + j2 whenever one of them is negative.
bool triple_allowed(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J) {
    const std::int64_t j1 = two_j1, j2 = two_j2, J = two_J;
    if ((j1 + j2 + J) % 2 != 0) return false;
    return J >= std::llabs(j1 - j2) && J <= j1 + j2;
}

bool passes_selection_rules(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                            std::int32_t two_J, std::int32_t two_M) {
    if (static_cast<std::int64_t>(two_m1) + two_m2 != two_M) return false;
    return triple_allowed(two_j1, two_j2, two_J);
}

} // namespace

RacahIndices racah_indices(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                           std::int32_t two_J, std::int32_t two_M) {
    const std::int64_t a = two_j1, b = two_j2, c = two_J;
    RacahIndices r{};
    r.t1 = (a + b - c) / 2;
    r.t2 = (a - b + c) / 2;
    r.t3 = (-a + b + c) / 2;
    r.t4 = (a + b + c) / 2 + 1;
    r.jm1 = (a - two_m1) / 2;
    r.jp1 = (a + two_m1) / 2;
    r.jm2 = (b - two_m2) / 2;
    r.jp2 = (b + two_m2) / 2;
    r.JpM = (c + two_M) / 2;
    r.JmM = (c - two_M) / 2;
    r.s1 = (c - b + two_m1) / 2;
    r.s2 = (c - a - two_m2) / 2;
    r.kmin = std::max<std::int64_t>({0, -r.s1, -r.s2});
    r.kmax = std::min({r.t1, r.jm1, r.jp2});
    return r;
}

double clebsch_gordan(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                      std::int32_t two_J, std::int32_t two_M) {
    if (!passes_selection_rules(two_j1, two_m1, two_j2, two_m2, two_J, two_M)) return 0.0;

    const CgMemo::Key key = {two_j1, two_m1, two_j2, two_m2, two_J, two_M};
    CgMemo &cache = cg_memo();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.values.find(key);
        if (it != cache.values.end()) return it->second;
    }
    const double value = compute(two_j1, two_m1, two_j2, two_m2, two_J, two_M);
    {
        // A racing thread may have stored the same key meanwhile; the evaluation is deterministic,
        // so its value is equal to ours and is left in place. A full memo takes nothing more: the
        // values it holds never change, and a coefficient beyond it is computed again, to the
        // same bits.
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.values.size() < CgMemo::MAX_ENTRIES) cache.values.try_emplace(key, value);
    }
    return value;
}

void clebsch_gordan_triple(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J,
                           const std::function<void(std::int32_t, std::int32_t, double)> &emit) {
    if (!triple_allowed(two_j1, two_j2, two_J)) return;
    for (std::int64_t a = -std::int64_t{two_j1}; a <= two_j1; a += 2) {
        poll_interrupt(static_cast<std::uint64_t>(two_j2) + 1);
        for (std::int64_t b = -std::int64_t{two_j2}; b <= two_j2; b += 2) {
            if (std::llabs(a + b) > two_J) continue;
            const auto m1 = static_cast<std::int32_t>(a), m2 = static_cast<std::int32_t>(b);
            if (two_j1 == 0 || two_j2 == 0) {
                emit(m1, m2, compute(two_j1, m1, two_j2, m2, two_J, m1 + m2));
                continue;
            }
            const Orbit o = orbit_of(two_j1, m1, two_j2, m2, two_J);
            if (o.members[0].m1 != m1 || o.members[0].m2 != m2) continue; // done with its representative
            const RacahIndices representative = indices_of(two_j1, two_j2, two_J, o.members[0]);
            poll_interrupt(orbit_work(representative, o.count));
            OrbitWork work(representative);
            for (int i = 0; i < o.count; ++i)
                emit(o.members[i].m1, o.members[i].m2,
                     work.value(indices_of(two_j1, two_j2, two_J, o.members[i]), o.members[i].negate));
        }
    }
}

} // namespace morvex
