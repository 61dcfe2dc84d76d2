#pragma once
// Eigen-decomposition of small symmetric matrices in double precision by the Lanczos process:
// a Krylov basis is grown from a random start vector (fully re-orthogonalised at every step, so the
// tridiagonal projection stays exact at these sizes), the tridiagonal matrix is diagonalised by
// cyclic Jacobi rotations, and the Ritz pairs are returned highest eigenvalue first.
//
// When the Krylov space closes early (the start vector lies in an invariant subspace, e.g. an
// eigenvector of the matrix), the process restarts from a new vector orthogonal to the basis, so
// the full spectrum is still found; a start vector with no component along the top eigenvector
// therefore cannot hide it. Everything lives in fixed-size arrays: nothing is allocated.
#include <array>
#include <cmath>
#include <cstddef>

#include "util/thread_rng.hpp"

namespace kest {

template <std::size_t N>
struct SymmetricEigen {
    // Eigenpairs found: N, unless the iteration limit stopped the process before the basis was full.
    std::size_t count = 0;
    std::array<double, N> values{};                  // highest first
    std::array<std::array<double, N>, N> vectors{};  // vectors[k] belongs to values[k], unit length
};

namespace lanczos_detail {

template <std::size_t N>
using Vec = std::array<double, N>;

template <std::size_t N>
double dot(const Vec<N>& a, const Vec<N>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < N; ++i) s += a[i] * b[i];
    return s;
}

// Removes from v its components along basis[0..m), twice (one pass leaves rounding residue).
template <std::size_t N>
void orthogonalise(Vec<N>& v, const std::array<Vec<N>, N>& basis, std::size_t m) {
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < m; ++i) {
            const double c = dot(basis[i], v);
            for (std::size_t r = 0; r < N; ++r) v[r] -= c * basis[i][r];
        }
}

// A unit vector orthogonal to basis[0..m) (m < N): random components first, a standard basis
// vector when the random ones lie (nearly) inside the span.
template <std::size_t N, class Rng>
Vec<N> fresh_direction(Rng& rng, const std::array<Vec<N>, N>& basis, std::size_t m) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        Vec<N> v;
        for (auto& c : v) c = uniform_unit_double(rng);
        const double before = std::sqrt(dot(v, v));
        orthogonalise(v, basis, m);
        const double after = std::sqrt(dot(v, v));
        if (after > 0.1 * before && after > 0.0) {
            for (auto& c : v) c /= after;
            return v;
        }
    }
    // Some standard basis vector keeps at least 1/sqrt(N) of its length outside an m < N span.
    Vec<N> best{};
    double best_norm = -1.0;
    for (std::size_t e = 0; e < N; ++e) {
        Vec<N> v{};
        v[e] = 1.0;
        orthogonalise(v, basis, m);
        const double n = std::sqrt(dot(v, v));
        if (n > best_norm) best_norm = n, best = v;
    }
    if (best_norm > 0.0)
        for (auto& c : best) c /= best_norm;
    return best;
}

// Cyclic Jacobi on the leading k x k block of `t` (symmetric): on return the diagonal holds the
// eigenvalues and column j of `v` the eigenvector of t[j][j].
template <std::size_t N>
void jacobi(std::array<Vec<N>, N>& t, std::array<Vec<N>, N>& v, std::size_t k) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) v[i][j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t q = p + 1; q < k; ++q) off += t[p][q] * t[p][q];
        if (!(off > 0.0)) return;  // diagonal, or NaN: more sweeps cannot help
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t q = p + 1; q < k; ++q) {
                const double apq = t[p][q];
                // Below rounding of the diagonal: drop it, so the sweeps end once converged.
                if (std::fabs(apq) <= 1e-18 * (std::fabs(t[p][p]) + std::fabs(t[q][q]))) {
                    t[p][q] = t[q][p] = 0.0;
                    continue;
                }
                const double theta = (t[q][q] - t[p][p]) / (2.0 * apq);
                const double tan = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(tan * tan + 1.0);
                const double s = tan * c;
                for (std::size_t r = 0; r < k; ++r) {  // columns p and q
                    const double rp = t[r][p], rq = t[r][q];
                    t[r][p] = c * rp - s * rq;
                    t[r][q] = s * rp + c * rq;
                }
                for (std::size_t r = 0; r < k; ++r) {  // rows p and q
                    const double pr = t[p][r], qr = t[q][r];
                    t[p][r] = c * pr - s * qr;
                    t[q][r] = s * pr + c * qr;
                }
                for (std::size_t r = 0; r < k; ++r) {
                    const double rp = v[r][p], rq = v[r][q];
                    v[r][p] = c * rp - s * rq;
                    v[r][q] = s * rp + c * rq;
                }
            }
    }
}

}  // namespace lanczos_detail

// `a` is the symmetric matrix in row-major order (only symmetric input has a meaning). The start
// vector's components are drawn uniformly from [0, 1) from `rng` and normalised. The process runs at
// most `max_iterations` steps, and never more than N.
template <std::size_t N, class Rng>
SymmetricEigen<N> lanczos_eigen(const std::array<double, N * N>& a, Rng& rng, std::size_t max_iterations = 50) {
    using namespace lanczos_detail;
    static_assert(N > 0);
    SymmetricEigen<N> out;
    const std::size_t steps = max_iterations < N ? max_iterations : N;
    if (steps == 0) return out;

    double frobenius = 0.0;
    for (double x : a) frobenius += x * x;
    const double breakdown = std::sqrt(frobenius) * 1e-12;

    std::array<Vec<N>, N> basis{};
    basis[0] = fresh_direction(rng, basis, 0);
    std::array<Vec<N>, N> t{};  // the tridiagonal projection, kept square for the Jacobi step
    std::size_t k = 0;
    for (std::size_t j = 0; j < steps; ++j) {
        Vec<N> w{};
        for (std::size_t r = 0; r < N; ++r)
            for (std::size_t c = 0; c < N; ++c) w[r] += a[r * N + c] * basis[j][c];
        t[j][j] = dot(basis[j], w);
        orthogonalise(w, basis, j + 1);
        k = j + 1;
        if (k == steps) break;
        const double beta = std::sqrt(dot(w, w));
        if (beta > breakdown) {
            t[j][j + 1] = t[j + 1][j] = beta;
            for (std::size_t r = 0; r < N; ++r) basis[j + 1][r] = w[r] / beta;
        } else {
            // The Krylov space is invariant: the blocks decouple, continue in the complement.
            basis[j + 1] = fresh_direction(rng, basis, j + 1);
        }
    }

    std::array<Vec<N>, N> y{};
    jacobi(t, y, k);

    // Selection sort, highest first (a NaN eigenvalue compares false and stays where it is).
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < k; ++i) order[i] = i;
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t best = i;
        for (std::size_t j = i + 1; j < k; ++j)
            if (t[order[j]][order[j]] > t[order[best]][order[best]]) best = j;
        const std::size_t tmp = order[i];
        order[i] = order[best];
        order[best] = tmp;
    }

    out.count = k;
    for (std::size_t m = 0; m < k; ++m) {
        const std::size_t col = order[m];
        out.values[m] = t[col][col];
        Vec<N> x{};
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t r = 0; r < N; ++r) x[r] += basis[j][r] * y[j][col];
        const double n = std::sqrt(dot(x, x));
        if (n > 0.0)
            for (auto& c : x) c /= n;
        out.vectors[m] = x;
    }
    return out;
}

template <std::size_t N>
SymmetricEigen<N> lanczos_eigen(const std::array<double, N * N>& a, std::size_t max_iterations = 50) {
    return lanczos_eigen<N>(a, thread_rng(), max_iterations);
}

}  // namespace kest
