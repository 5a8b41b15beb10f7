// The transposed product of two row sets packed in column panels: the one matrix product the
// R-symbol reduces to, tiled for registers and built for AVX2 and the baseline alike.
#include "core/panel_product.hpp"

#include <algorithm>
#include <cstring>

#include "core/interrupt.hpp"
#include "error/error.hpp"

namespace morvex {

PanelRows::PanelRows(std::size_t rows, std::size_t width, std::size_t panel)
    : rows_(rows), width_(width), panel_(panel), panels_((width + panel - 1) / panel),
      data_(new double[panels_ * panel * rows]) {}

void PanelRows::set_row(std::size_t q, const double *src, bool negate) noexcept {
    double *dst = data_.get() + q * panel_;
    const std::size_t step = rows_ * panel_, full = width_ / panel_;
    for (std::size_t p = 0; p < full; ++p, dst += step, src += panel_)
        for (std::size_t e = 0; e < panel_; ++e) dst[e] = negate ? -src[e] : src[e];
    if (full == panels_) return;
    const std::size_t rest = width_ - full * panel_;
    for (std::size_t e = 0; e < panel_; ++e) dst[e] = e >= rest ? 0.0 : negate ? -src[e] : src[e];
}

namespace {

typedef double v4 __attribute__((vector_size(32)));

// Rows of A and B taken per pass over the tiles: one pass's panel of B (KC x 8 doubles) stays in
// the first-level cache while every panel of A streams past it.
constexpr std::size_t KC = 256;

} // namespace

// Built twice, for AVX2 and for the baseline, and picked at load time: the same operations in the
// same order per element (no fused multiply-add), so both give the same bits. Each 4 x 8 tile of
// C is summed in registers over a pass of KC rows, then added to C.
__attribute__((target_clones("avx2", "default"))) void add_transposed_product(const PanelRows &A, const PanelRows &B,
                                                                              double *C) {
    static_assert(PRODUCT_PANEL_A == 4 && PRODUCT_PANEL_B == 8, "the tile below is 4 x 8");
    const std::size_t k = A.rows(), m = A.width(), n = B.width();
    invariant(B.rows() == k, "add_transposed_product: operands differ in their number of rows");
    for (std::size_t r0 = 0; r0 < k; r0 += KC) {
        const std::size_t kc = std::min(KC, k - r0);
        for (std::size_t jp = 0; jp < B.panels(); ++jp) {
            poll_interrupt(kc * m * 8);
            const double *b = B.panel(jp) + r0 * 8;
            const std::size_t j0 = jp * 8, nj = std::min<std::size_t>(8, n - j0);
            for (std::size_t ip = 0; ip < A.panels(); ++ip) {
                const double *a = A.panel(ip) + r0 * 4;
                v4 c00 = {}, c01 = {}, c10 = {}, c11 = {}, c20 = {}, c21 = {}, c30 = {}, c31 = {};
                for (std::size_t r = 0; r < kc; ++r) {
                    v4 b0, b1; // unaligned loads
                    std::memcpy(&b0, b + r * 8, sizeof b0);
                    std::memcpy(&b1, b + r * 8 + 4, sizeof b1);
                    const double *ar = a + r * 4;
                    if (ar[0] == 0.0 && ar[1] == 0.0 && ar[2] == 0.0 && ar[3] == 0.0) continue;
                    c00 += ar[0] * b0;
                    c01 += ar[0] * b1;
                    c10 += ar[1] * b0;
                    c11 += ar[1] * b1;
                    c20 += ar[2] * b0;
                    c21 += ar[2] * b1;
                    c30 += ar[3] * b0;
                    c31 += ar[3] * b1;
                }
                const v4 tile[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
                const std::size_t i0 = ip * 4, ni = std::min<std::size_t>(4, m - i0);
                for (std::size_t i = 0; i < ni; ++i)
                    for (std::size_t j = 0; j < nj; ++j) C[(i0 + i) * n + j0 + j] += tile[i][j / 4][j % 4];
            }
        }
    }
}

} // namespace morvex
