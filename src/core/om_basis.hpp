// Outer-multiplicity configurations: the intermediate spins of the left-associative fusion tree
// of a spin list that couple to total spin zero. The position in the list is the om index used by
// every basis and symbol the library returns, so the list is part of what a CGSpec is.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "core/spin.hpp"
#include "error/error.hpp"

namespace morvex {

// One configuration held on its own (built by hand, or copied out of a list).
using OmConfig = std::vector<Spin>;

// The configurations of one spin list, stored flat: size() rows of width() spins, row c being the
// configuration of om index c. One block rather than a vector per configuration, so that its size
// is known before it is filled and it goes back to the system whole.
class OmConfigs {
public:
    class iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = std::span<const Spin>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Spin *p, std::size_t width) : p_(p), width_(width) {}
        std::span<const Spin> operator*() const noexcept { return {p_, width_}; }
        iterator &operator++() noexcept {
            p_ += width_;
            ++row_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator &o) const noexcept { return row_ == o.row_; }

    private:
        friend class OmConfigs;
        const Spin *p_ = nullptr;
        std::size_t width_ = 0, row_ = 0;
    };
    using const_iterator = iterator;

    OmConfigs() = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Spins per configuration: n - 2 for n >= 3 edges, 0 otherwise.
    std::size_t width() const noexcept { return width_; }
    std::span<const Spin> operator[](std::size_t c) const noexcept { return {flat_.data() + c * width_, width_}; }
    iterator begin() const noexcept { return {flat_.data(), width_}; }
    iterator end() const noexcept {
        iterator e{flat_.data() + count_ * width_, width_};
        e.row_ = count_;
        return e;
    }

    bool operator==(const OmConfigs &) const = default;

private:
    friend Result<OmConfigs> enumerate_alpha(const std::vector<Spin> &spins);
    std::size_t width_ = 0, count_ = 0;
    std::vector<Spin> flat_;
};

static_assert(std::forward_iterator<OmConfigs::iterator>);

// All configurations, in ascending lexicographic order (alpha_0 most significant). For fewer than
// three spins, one empty configuration; empty when the spins cannot couple to zero. Fails with
// InvalidCGTSpec when some configuration needs an intermediate spin beyond the 32-bit range.
// Throws OutOfMemory, before the list is allocated, when it would not fit the memory budget.
Result<OmConfigs> enumerate_alpha(const std::vector<Spin> &spins);

// How many configurations enumerate_alpha would list, counted without listing them (a pass over
// the coupling ranges, holding three arrays of the widest), saturating at SIZE_MAX: what a caller
// checks before it makes a CGSpec whose list, or whose result, cannot be held. Fails as
// enumerate_alpha does for intermediate spins beyond the 32-bit range.
Result<std::size_t> count_alpha(const std::vector<Spin> &spins);

} // namespace morvex
