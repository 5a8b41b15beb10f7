// A stored canonical basis read under a CGSpec's directions, without materialising the adapted
// tensor: per edge axis its stride, whether the direction flip mirrors it and its charge weight,
// and one magnetic odometer that walks several axes through up to two such views at once. The
// direction flip, the symbols' row walks and their charge sectors all read bases this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"

namespace morvex {

// One edge axis of a stored basis as a CGSpec's direction reads it. The flip reads position i of
// the adapted axis at position t - i of the stored one, times (-1)^(t - i) (t = 2j).
struct AxisView {
    std::size_t stride = 0; // of the stored tensor
    bool flipped = false;   // the CGSpec's direction differs from the canonical pattern
    int weight = 0;         // +1 incoming, -1 outgoing: the sign of its magnetic number in a charge
};

// The edge axes of `stored` (spec's spin list, canonical pattern) read under spec's directions.
std::vector<AxisView> basis_view(const CGSpec &spec, const Tensor &stored);

// Walks the magnetic multi-indices of a group of axes in row-major order (last axis fastest),
// each axis read through two views (two stored tensors, or one tensor two ways). At each index it
// knows, per view, the offset of the row in the stored tensor and the charge (the weighted sum of
// doubled magnetic numbers, zero on every non-zero row of a basis), and the sign the flips of
// both views give the row. A fixed axis stays at its first position.
class MagneticOdometer {
public:
    struct Axis {
        std::int64_t two_j = 0;
        bool fixed = false;
        AxisView view[2];
    };

    explicit MagneticOdometer(std::vector<Axis> axes);

    // Multi-indices in all (1 for no axes).
    std::size_t count() const noexcept { return count_; }
    std::size_t offset(int v) const noexcept { return offset_[v]; }
    std::int64_t charge(int v) const noexcept { return charge_[v]; }
    bool negative() const noexcept { return negative_; }

    // To the next multi-index; past the last one the state is that of the first again.
    void advance() noexcept {
        for (std::size_t a = axes_.size(); a-- > 0;) {
            Step &s = steps_[a];
            if (++index_[a] <= s.last) {
                offset_[0] += s.step[0];
                offset_[1] += s.step[1];
                charge_[0] += s.charge[0];
                charge_[1] += s.charge[1];
                negative_ ^= s.alternates;
                return;
            }
            index_[a] = 0;
            offset_[0] -= s.step[0] * s.last;
            offset_[1] -= s.step[1] * s.last;
            charge_[0] -= s.charge[0] * static_cast<std::int64_t>(s.last);
            charge_[1] -= s.charge[1] * static_cast<std::int64_t>(s.last);
            negative_ ^= s.alternates && (s.last & 1);
        }
    }

    // Writes the charge of view v at each of the next `count` multi-indices and moves past them,
    // as `count` calls of charge(v) and advance() would. Only that charge is carried along the
    // way, the rest is set from the indices at the end: for a walk that reads nothing else (the
    // canonical builder's magnetic sums), at the cost of a plain sum.
    void next_charges(int v, std::int64_t *out, std::size_t count) noexcept {
        std::int64_t charge = charge_[v];
        const std::size_t n = axes_.size();
        const Step *const steps = steps_.data();
        std::size_t *const index = index_.data();
        for (std::size_t r = 0; r < count; ++r) {
            out[r] = charge;
            for (std::size_t a = n; a-- > 0;) {
                const Step &s = steps[a];
                if (++index[a] <= s.last) {
                    charge += s.charge[v];
                    break;
                }
                index[a] = 0;
                charge -= s.charge[v] * static_cast<std::int64_t>(s.last);
            }
        }
        settle();
    }

private:
    // What one step along an axis changes: offsets move by +-stride (mirrored on a flipped view),
    // charges by 2 weight, and the sign alternates when exactly one view flips the axis.
    struct Step {
        std::size_t last;
        std::size_t step[2]; // two's complement for mirrored axes: offsets wrap back into range
        std::int64_t charge[2];
        bool alternates;
    };

    // Sets offsets, charges and sign from the indices (after next_charges).
    void settle() noexcept;

    std::vector<Axis> axes_;
    std::vector<Step> steps_;
    std::vector<std::size_t> index_;
    std::size_t count_ = 1;
    std::size_t offset_[2] = {0, 0};
    std::int64_t charge_[2] = {0, 0};
    bool negative_ = false;
    // The state at the first multi-index, which settle() starts from.
    std::size_t first_offset_[2] = {0, 0};
    std::int64_t first_charge_[2] = {0, 0};
    bool first_negative_ = false;
};

// The longest edge: where the symbols fix a magnetic number by Schur's lemma. An invariant
// network cut at any one edge is an intertwiner of that edge's irreducible representation with
// itself, a multiple of the identity, so its partial sums at each magnetic number of the edge are
// equal and the whole sum is one of them times the edge's dimension. The first position of the
// longest edge (an extreme magnetic number) leaves the fewest rows. Index of the largest of
// `two_j` (the first among equals); 0 for an empty list.
std::size_t longest_edge(const std::vector<std::int64_t> &two_j);

} // namespace morvex
