// Reading a stored basis under a CGSpec's directions: the axis views and the magnetic odometer.
#include "bases/basis_view.hpp"

#include <algorithm>

namespace morvex {

// Each edge k reads stored axis k: its stride, whether the spec's direction mirrors it, and weight
// +1 when incoming, -1 otherwise.
std::vector<AxisView> basis_view(const CGSpec &spec, const Tensor &stored) {
    const auto &edges = spec.edges();
    const std::vector<bool> flipped = flipped_axes(edges);
    const std::vector<std::size_t> strides = stored.strides();
    std::vector<AxisView> views(edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k)
        views[k] = {strides[k], flipped[k], edges[k].dir == Direction::Incoming ? 1 : -1};
    return views;
}

MagneticOdometer::MagneticOdometer(std::vector<Axis> axes)
    : axes_(std::move(axes)), steps_(axes_.size()), index_(axes_.size(), 0) {
    for (std::size_t a = 0; a < axes_.size(); ++a) {
        const Axis &g = axes_[a];
        Step &s = steps_[a];
        // A fixed axis gets last 0, so it stays at position 0 and multiplies count_ by 1.
        s.last = g.fixed ? 0 : static_cast<std::size_t>(g.two_j);
        count_ *= s.last + 1;
        int flips = 0;
        for (int v = 0; v < 2; ++v) {
            const AxisView &w = g.view[v];
            const auto t = static_cast<std::size_t>(g.two_j);
            // Position 0 of a mirrored axis is the stored position t, with the sign (-1)^t.
            if (w.flipped) {
                // The walk starts at the mirrored end: t = 2 with stride 3 starts at offset 6, and
                // an odd t toggles the sign.
                offset_[v] += t * w.stride;
                if (t & 1) negative_ = !negative_;
                ++flips;
            }
            // Unsigned wraparound makes a mirrored step subtract the stride, giving offsets 6, 3,
            // 0 in that example.
            s.step[v] = w.flipped ? std::size_t{0} - w.stride : w.stride;
            s.charge[v] = 2 * w.weight;
            // Charge starts at -weight·t and rises by 2·weight per step: t = 2 with weight 1 gives
            // -2, 0, 2.
            charge_[v] -= w.weight * g.two_j;
        }
        // When both views flip the axis, their sign changes cancel.
        s.alternates = flips == 1;
    }
    std::copy_n(offset_, 2, first_offset_);
    std::copy_n(charge_, 2, first_charge_);
    first_negative_ = negative_;
}

void MagneticOdometer::settle() noexcept {
    std::copy_n(first_offset_, 2, offset_);
    std::copy_n(first_charge_, 2, charge_);
    negative_ = first_negative_;
    for (std::size_t a = 0; a < steps_.size(); ++a) {
        const Step &s = steps_[a];
        const std::size_t i = index_[a];
        // The state is rebuilt from the first one: offsets and charges grow linearly in each
        // index, and the sign follows the parity of i on alternating axes.
        offset_[0] += s.step[0] * i;
        offset_[1] += s.step[1] * i;
        charge_[0] += s.charge[0] * static_cast<std::int64_t>(i);
        charge_[1] += s.charge[1] * static_cast<std::int64_t>(i);
        negative_ ^= s.alternates && (i & 1);
    }
}

// The strict > keeps the first of equal spins.
std::size_t longest_edge(const std::vector<std::int64_t> &two_j) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < two_j.size(); ++k)
        if (two_j[k] > two_j[best]) best = k;
    return best;
}

} // namespace morvex
