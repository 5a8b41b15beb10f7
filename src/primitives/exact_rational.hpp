// Exact rational arithmetic shared by the integer paths of the Clebsch-Gordan coefficient and the
// 6j symbol: owned GMP integers, ratios of factorials reduced to the products that do not cancel,
// and the one correctly rounded square root of a ratio of integers.
#pragma once

#include <cstdint>
#include <gmp.h>
#include <span>

namespace morvex {

// An owned mpz_t: cleared however the scope ends (an interrupt may unwind through GMP work).
class Int {
public:
    Int() { mpz_init(v_); }
    Int(const Int &) = delete;
    Int &operator=(const Int &) = delete;
    ~Int() { mpz_clear(v_); }
    mpz_ptr get() noexcept { return v_; }
    mpz_srcptr get() const noexcept { return v_; }

private:
    mpz_t v_;
};

// Estimated size beyond which an exact path refuses rather than allocate: 2^30 bits is 128 MiB
// for one integer, several of which are alive at once.
inline constexpr double MAX_EXACT_BITS = 0x1p30;

// out = (lo+1) (lo+2) ... hi, and 1 when hi <= lo. Polls for interrupts.
void range_product(mpz_ptr out, std::uint64_t lo, std::uint64_t hi);

// prod num[k]! / prod den[k]! for two lists of equal length (pad the shorter with zeros), all
// entries >= 0. Sorting both lists and pairing them turns the factorials into short products of
// consecutive integers (the pairing that minimises their total length), so that what cancels is
// never computed: a factorial of a billion costs nothing when its partner is a billion and two.
// Sorts the lists in place.
class FactorialRatio {
public:
    FactorialRatio(std::span<std::int64_t> num, std::span<std::int64_t> den);
    // Number of factors left after the pairing: the work and, times the bits of the largest
    // factor, the size of what multiply_into builds.
    double factors() const noexcept { return factors_; }
    // numerator *= the products where num[k] > den[k], denominator *= the others.
    void multiply_into(mpz_ptr numerator, mpz_ptr denominator) const;

private:
    std::span<const std::int64_t> num_, den_;
    double factors_ = 0.0;
};

// sqrt(num / den) correctly rounded to binary64 (nearest, ties to even; subnormal results
// included, +0.0 for num = 0), num >= 0, den > 0.
double round_sqrt_ratio(mpz_srcptr num, mpz_srcptr den);

} // namespace morvex
