// Binary64 double-words with a separate binary exponent, for products of factorials far beyond
// binary64's range, and a table of factorials in that form. Shared by the coefficient and the 6j
// evaluators, whose error proofs count every operation here as one eps = 2^-100.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <gmp.h>
#include <mutex>

#include "primitives/cg_eval.hpp"
#include "primitives/double_word.hpp"

namespace morvex {

// value = m * 2^e with 1 <= |m.hi| < 2 (or m = 0). Scaling by a power of two is exact, so the
// error bounds of the double-word operations carry over unchanged.
struct Scaled {
    dw::DW m;
    std::int64_t e = 0;
};

inline Scaled normalised(dw::DW m, std::int64_t e) {
    if (m.hi == 0.0) return {m, 0};
    // |hi| in [2^k, 2^(k+1)) read from its exponent bits; the mantissas here stay far from the
    // ends of the exponent range, where the library functions take over.
    const int k = static_cast<int>((std::bit_cast<std::uint64_t>(m.hi) >> 52) & 0x7ff) - 1023;
    if (k < -1000 || k > 1000) {
        int f;
        std::frexp(m.hi, &f);
        return {{std::ldexp(m.hi, 1 - f), std::ldexp(m.lo, 1 - f)}, e + f - 1};
    }
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - k) << 52); // 2^-k, exact
    return {{m.hi * scale, m.lo * scale}, e + k};
}

inline Scaled mul(Scaled a, Scaled b) { return normalised(dw::mul(a.m, b.m), a.e + b.e); }
inline Scaled div(Scaled a, Scaled b) { return normalised(dw::div(a.m, b.m), a.e - b.e); }

// The leading 116 bits of |z| > 0, truncated, as hi + lo (each truncated): within
// 2^-104 + 2^-115 relative, well inside the eps = 2^-100 the proofs allow each factorial.
// top and rest are scratch.
inline Scaled leading_bits(mpz_srcptr z, mpz_ptr top, mpz_ptr rest) {
    const auto bits = static_cast<std::int64_t>(mpz_sizeinbase(z, 2));
    const std::int64_t shift = bits > 116 ? bits - 116 : 0;
    mpz_tdiv_q_2exp(top, z, static_cast<mp_bitcnt_t>(shift));
    mpz_abs(top, top);
    const double hi = mpz_get_d(top);
    mpz_set_d(rest, hi);
    mpz_sub(rest, top, rest);
    return normalised(dw::fast_two_sum(hi, mpz_get_d(rest)), shift);
}

// k! for k <= SCALED_MAX_T4 as above, grown on demand under a mutex. Entries below
// `built` are never written again, so readers need no lock once they have seen `built` cover
// their index.
class ScaledFactorials {
public:
    const Scaled &at(std::int64_t k) const { return table_[static_cast<std::size_t>(k)]; }

    void ensure(std::int64_t k) {
        if (static_cast<std::size_t>(k) < built_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = built_.load(std::memory_order_relaxed);
        const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(k) + 64, table_.size());
        if (n == 0) {
            mpz_init_set_ui(running_, 1);
            mpz_init(top_);
            mpz_init(rest_);
        }
        for (; n < want; ++n) {
            if (n > 0) mpz_mul_ui(running_, running_, static_cast<unsigned long>(n));
            table_[n] = leading_bits(running_, top_, rest_);
        }
        built_.store(n, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> built_{0};
    std::array<Scaled, SCALED_MAX_T4 + 1> table_{};
    mpz_t running_, top_, rest_;
};

// The process's one table (core/process_wide.hpp; built on demand, never shrinks: SCALED_MAX_T4 + 1
// entries at most).
ScaledFactorials &scaled_factorials();

} // namespace morvex
