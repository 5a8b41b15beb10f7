// The double-word operations rest on fused multiply-adds. Built for the x86-64 baseline they are
// library calls; where the processor has the instruction, the same code inlined with it is about
// twice as fast. std::fma is exact either way, and the files that evaluate through here are built
// with -ffp-contract=off so that nothing else is fused: both give the same bits.
#pragma once

namespace morvex {

namespace detail {

template <class F, class... A>
[[gnu::flatten]] inline auto fma_plain(const F &f, const A &...a) {
    return f(a...);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class F, class... A>
[[gnu::flatten, gnu::target("fma")]] inline auto fma_inlined(const F &f, const A &...a) {
    return f(a...);
}
#endif

} // namespace detail

// f(a...) with everything it calls inlined, compiled once with the FMA instruction (taken where
// the processor has it) and once without. f is a lambda of the caller's file, so that its
// compile options hold.
template <class F, class... A>
auto with_fma(const F &f, const A &...a) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has_fma = __builtin_cpu_supports("fma");
    if (has_fma) return detail::fma_inlined(f, a...);
#endif
    return detail::fma_plain(f, a...);
}

} // namespace morvex
