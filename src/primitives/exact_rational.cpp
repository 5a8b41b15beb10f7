// Exact rational arithmetic for the integer paths of the coefficient and the 6j symbol: range
// products by binary splitting, the pairing of factorials, and the correctly rounded root.
#include "primitives/exact_rational.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "core/interrupt.hpp"

namespace morvex {

// out = (lo+1) (lo+2) ... hi, and 1 when hi <= lo. Binary splitting keeps long ranges quasi-linear.
void range_product(mpz_ptr out, std::uint64_t lo, std::uint64_t hi) {
    if (hi <= lo + 32) {
        mpz_set_ui(out, 1);
        unsigned long acc = 1;
        for (std::uint64_t x = lo + 1; x <= hi; ++x) {
            if (acc > ULONG_MAX / x) {
                mpz_mul_ui(out, out, acc);
                acc = 1;
            }
            acc *= static_cast<unsigned long>(x);
        }
        mpz_mul_ui(out, out, acc);
        return;
    }
    poll_interrupt(hi - lo); // this node's share of the limb work below it
    std::uint64_t mid = lo + (hi - lo) / 2;
    Int left;
    range_product(left.get(), lo, mid);
    range_product(out, mid, hi);
    mpz_mul(out, out, left.get());
}

FactorialRatio::FactorialRatio(std::span<std::int64_t> num, std::span<std::int64_t> den) : num_(num), den_(den) {
    std::sort(num.begin(), num.end());
    std::sort(den.begin(), den.end());
    for (std::size_t i = 0; i < num.size(); ++i) factors_ += std::fabs(static_cast<double>(num[i] - den[i]));
}

void FactorialRatio::multiply_into(mpz_ptr numerator, mpz_ptr denominator) const {
    Int part;
    for (std::size_t i = 0; i < num_.size(); ++i) {
        if (num_[i] == den_[i]) continue;
        const bool up = num_[i] > den_[i];
        range_product(part.get(), static_cast<std::uint64_t>(up ? den_[i] : num_[i]),
                      static_cast<std::uint64_t>(up ? num_[i] : den_[i]));
        mpz_ptr into = up ? numerator : denominator;
        mpz_mul(into, into, part.get());
    }
}

// With s chosen so that q = floor(num 4^s / den) >= 2^133, Z = floor(sqrt(q)) has at least 67
// bits and equals floor(sqrt(num / den) 2^s); the value is exactly Z 2^-s only when both the
// division and the root are exact, otherwise it lies strictly between Z and Z + 1. Z therefore
// holds the rounding bit and the sticky information for any precision down to subnormals.
double round_sqrt_ratio(mpz_srcptr num, mpz_srcptr den) {
    if (mpz_sgn(num) == 0) return 0.0;
    const auto bn = static_cast<std::int64_t>(mpz_sizeinbase(num, 2));
    const auto bd = static_cast<std::int64_t>(mpz_sizeinbase(den, 2));
    std::int64_t need = 134 + bd - bn; // 2s must reach this
    std::int64_t s = need > 0 ? (need + 1) / 2 : -((-need) / 2);
    Int scaled, q, rem, Z;
    if (s >= 0) {
        mpz_mul_2exp(scaled.get(), num, static_cast<mp_bitcnt_t>(2 * s));
        mpz_fdiv_qr(q.get(), rem.get(), scaled.get(), den);
    } else {
        mpz_mul_2exp(scaled.get(), den, static_cast<mp_bitcnt_t>(-2 * s));
        mpz_fdiv_qr(q.get(), rem.get(), num, scaled.get());
    }
    bool inexact = mpz_sgn(rem.get()) != 0;
    mpz_sqrtrem(Z.get(), rem.get(), q.get());
    inexact = inexact || mpz_sgn(rem.get()) != 0;

    const auto bz = static_cast<std::int64_t>(mpz_sizeinbase(Z.get(), 2));
    const std::int64_t e = bz - 1 - s;                               // 2^e <= value < 2^(e+1)
    const std::int64_t qexp = std::max<std::int64_t>(e - 52, -1074); // weight of the last kept bit
    const std::int64_t drop = qexp + s;                              // >= 14: bits of Z below that weight
    Int m;
    mpz_tdiv_q_2exp(m.get(), Z.get(), static_cast<mp_bitcnt_t>(drop));
    const bool half = mpz_tstbit(Z.get(), static_cast<mp_bitcnt_t>(drop - 1)) != 0;
    const bool sticky = inexact || mpz_scan1(Z.get(), 0) < static_cast<mp_bitcnt_t>(drop - 1);
    unsigned long mant = mpz_get_ui(m.get()); // < 2^53
    if (half && (sticky || (mant & 1))) ++mant;
    return std::ldexp(static_cast<double>(mant), static_cast<int>(qexp));
}

} // namespace morvex
