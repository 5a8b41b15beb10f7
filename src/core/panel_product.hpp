// The one matrix product the R-symbol reduces to: C += A^T B over rows gathered into column
// panels.
#pragma once

#include <memory>
#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// A k x width matrix stored for add_transposed_product in column panels: panel p holds columns
// p*P .. p*P+P-1 of rows 0 .. k-1, one row after another, with zeros past the last column. The
// product then reads both operands front to back, P values at a time.
class PanelRows {
public:
    PanelRows(std::size_t rows, std::size_t width, std::size_t panel);
    // Row q := src[0 .. width), negated if asked.
    void set_row(std::size_t q, const double *src, bool negate) noexcept;
    std::size_t rows() const noexcept { return rows_; }
    std::size_t width() const noexcept { return width_; }
    std::size_t panels() const noexcept { return panels_; }
    const double *panel(std::size_t p) const noexcept { return data_.get() + p * rows_ * panel_; }

    // Columns held per row: `width` rounded up to whole panels. Callers count their peak with it.
    static std::size_t padded_width(std::size_t width, std::size_t panel) noexcept {
        return (width + panel - 1) / panel * panel;
    }

private:
    std::size_t rows_, width_, panel_, panels_;
    std::unique_ptr<double[]> data_;
};

// The panel widths add_transposed_product expects of A and of B.
inline constexpr std::size_t PRODUCT_PANEL_A = 4, PRODUCT_PANEL_B = 8;

// C += A^T B for C row-major (A.width() x B.width()): a sum of A.rows() rank-one updates, the rows
// of A and B being the non-zero basis rows that a symbol gathers.
void add_transposed_product(const PanelRows &A, const PanelRows &B, double *C);

} // namespace morvex
