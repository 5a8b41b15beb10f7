// Reference implementation, used by the tests only: fusion-tree tensors as the plain chain of
// three-edge CG tensors contracted over their shared intermediate spins, and the last-axis-with-
// first-axis contraction that joins them. The library builds bases with the fast walk in
// canonical_basis.cpp, which the tests check against this chain bit for bit.
#include "reference/fusion_chain.hpp"

#include "core/interrupt.hpp"
#include "reference/atomic.hpp"

namespace morvex {

Result<Tensor> contract_last_first(const Tensor &a, const Tensor &b) {
    if (a.rank() == 0 || b.rank() == 0) return fail(MorvexError::invalid_contraction("Cannot contract scalar tensors"));
    const std::size_t K = a.shape.back();
    if (K != b.shape.front())
        return fail(MorvexError::invalid_contraction(
            str_cat("Incompatible contraction dimensions: ", K, " vs ", b.shape.front())));

    std::vector<std::size_t> shape(a.shape.begin(), a.shape.end() - 1);
    shape.insert(shape.end(), b.shape.begin() + 1, b.shape.end());
    Tensor out = Tensor::zeros(std::move(shape), "contracted tensor");
    if (out.size() == 0) return out;
    // Both products divide out.size(), which fits.
    std::size_t M = 1, N = 1;
    for (std::size_t i = 0; i + 1 < a.rank(); ++i) M *= a.shape[i];
    for (std::size_t i = 1; i < b.rank(); ++i) N *= b.shape[i];

    // out[i, j] = sum over k ascending of A[i, k] B[k, j], each sum starting from 0.0. The k loop
    // sits outside the j loop for contiguous access; every out[i, j] still receives its products
    // in ascending k, so the sums are bit for bit those of the plain i, j, k loop.
    const double *A = a.data();
    const double *B = b.data();
    double *C = out.data();
    for (std::size_t i = 0; i < M; ++i) {
        poll_interrupt(K * N);
        double *row = C + i * N;
        for (std::size_t k = 0; k < K; ++k) {
            const double aik = A[i * K + k];
            const double *brow = B + k * N;
            for (std::size_t j = 0; j < N; ++j) row[j] += aik * brow[j];
        }
    }
    return out;
}

Result<Tensor> build_fusion_tree_recursive(const std::vector<Edge> &edges, std::span<const Spin> alpha) {
    const std::size_t n = edges.size();
    if (n < 4)
        return fail(MorvexError::invalid_cgt_spec(str_cat("build_fusion_tree_recursive requires n >= 4, got n = ", n)));
    if (alpha.size() < n - 2)
        fatal(str_cat("build_fusion_tree_recursive: ", alpha.size(), " intermediate spins for ", n, " edges"));

    // The recursion tree(n) = tree(n - 1) . cg3(alpha_{n-4}, s_{n-2}, alpha_{n-3}) unrolled from
    // the left: the same n - 3 contractions in the same order, without copying edge lists.
    Tensor tree = build_cg3(edges[0].j.twice(), edges[1].j.twice(), alpha[0].twice());
    for (std::size_t k = 2; k + 1 < n; ++k) {
        Tensor vertex = build_cg3(alpha[k - 2].twice(), edges[k].j.twice(), alpha[k - 1].twice());
        Result<Tensor> next = contract_last_first(tree, vertex);
        if (!next) return next;
        tree = std::move(*next);
    }
    return tree;
}

} // namespace morvex
