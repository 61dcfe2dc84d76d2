/*
 * Tests lanczos_eigen<N> on small symmetric matrices with known eigenvalues, checking each pair
 * against A v = lambda v, orthonormality and highest-first order. It covers a start vector trapped
 * in an invariant subspace, sizes 2 and 3, a second argument that caps how many pairs are
 * returned, and termination on NaN input. A final test checks that thread_rng is seeded separately
 * per thread and that uniform_unit_double stays in [0, 1).
 */
#include "util/lanczos.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using namespace kest;

// Row-major storage: element (r, c) of an N x N matrix is at index r * N + c.
template <std::size_t N>
using Matrix = std::array<double, N * N>;

// Every pair satisfies A v = lambda v, the vectors are orthonormal, the values are highest first
// and equal the expected ones.
template <std::size_t N>
void expect_decomposition(const Matrix<N>& a, const SymmetricEigen<N>& e, const std::array<double, N>& expected) {
    ASSERT_EQ(e.count, N);
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_NEAR(e.values[k], expected[k], 1e-9) << "eigenvalue " << k;
        for (std::size_t r = 0; r < N; ++r) {
            double av = 0.0;
            // Builds row r of A times the k-th eigenvector.
            for (std::size_t c = 0; c < N; ++c) av += a[r * N + c] * e.vectors[k][c];
            EXPECT_NEAR(av, e.values[k] * e.vectors[k][r], 1e-9) << "pair " << k << " row " << r;
        }
        for (std::size_t j = 0; j < N; ++j) {
            double d = 0.0;
            // The dot product of vectors k and j, which must be 1 on the diagonal and 0 off it.
            for (std::size_t r = 0; r < N; ++r) d += e.vectors[k][r] * e.vectors[j][r];
            EXPECT_NEAR(d, k == j ? 1.0 : 0.0, 1e-9) << "vectors " << k << " and " << j;
        }
    }
}

// Q D Q^T with Q the reflection I - 2 u u^T: known eigenpairs that are not axis-aligned.
Matrix<4> reflected(const std::array<double, 4>& d) {
    // 1 + 4 + 9 + 16 = 30, so u is a unit vector. Q = I - 2 u u^T is then symmetric and
    // orthogonal, so A keeps the eigenvalues d.
    const double n = std::sqrt(30.0);
    const double u[4] = {1 / n, 2 / n, 3 / n, 4 / n};
    double q[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) q[i][j] = (i == j ? 1.0 : 0.0) - 2 * u[i] * u[j];
    Matrix<4> a{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) a[static_cast<std::size_t>(4 * i + j)] += q[i][k] * d[static_cast<std::size_t>(k)] * q[j][k];
    return a;
}

TEST(Lanczos, KnownFourByFourMatrices) {
    const double third = 1.0 / 3.0;
    // 1 + 4 + 4 = 9, so q has length 1. The matrix q q^T then has eigenvalue 1 with eigenvector q
    // and 0 three times.
    const std::array<double, 4> q = {third, 2 * third, 2 * third, 0};
    Matrix<4> rank_one{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) rank_one[4 * i + j] = q[i] * q[j];
    struct Case {
        const char* what;
        Matrix<4> a;
        std::array<double, 4> values;
    } cases[] = {
        {"diagonal", {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 2}, {4, 3, 2, 1}},
        {"block", {2, 1, 0, 0, 1, 2, 0, 0, 0, 0, 5, 0, 0, 0, 0, -1}, {5, 3, 1, -1}},
        {"zero", {}, {0, 0, 0, 0}},
        {"repeated", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2}, {2, 2, 2, 2}},
        {"rank one", rank_one, {1, 0, 0, 0}},
        {"negative definite", {-1, 0, 0, 0, 0, -3, 0, 0, 0, 0, -2, 0, 0, 0, 0, -4}, {-1, -2, -3, -4}},
        {"rotated", reflected({7, -2, 0.5, 3}), {7, 3, 0.5, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each matrix is decomposed 20 times, and every result must pass.
        for (int run = 0; run < 20; ++run) expect_decomposition<4>(c.a, lanczos_eigen<4>(c.a), c.values);
    }
    const auto top = lanczos_eigen<4>(rank_one).vectors[0];
    // The top eigenvector must equal q up to sign, so the absolute dot product is 1.
    EXPECT_NEAR(std::fabs(top[0] * q[0] + top[1] * q[1] + top[2] * q[2] + top[3] * q[3]), 1.0, 1e-12);
}

// Always the same draw: the start vector is (1, 1, 1, 1) / 2, itself an eigenvector, so the Krylov
// space closes at once and the top eigenvector (1, -1, 0, 0) lies outside it.
struct ConstantRng {
    std::uint64_t next_u64() { return 1ull << 63; }
};

TEST(Lanczos, StartVectorInsideAnInvariantSubspaceStillFindsTheTop) {
    // Eigenpairs: (1,1,1,1) -> 1, (1,-1,0,0) -> 6, (0,0,1,-1) -> 2, (1,1,-1,-1) -> 1.
    const Matrix<4> a = {3.5, -2.5, 0, 0, -2.5, 3.5, 0, 0, 0, 0, 1.5, -0.5, 0, 0, -0.5, 1.5};
    ConstantRng rng;
    const auto e = lanczos_eigen<4>(a, rng);
    expect_decomposition<4>(a, e, {6, 2, 1, 1});
    // The top vector is plus or minus (1, -1, 0, 0) / sqrt(2), so its first two entries differ by
    // 2 / sqrt(2) = sqrt(2).
    EXPECT_NEAR(std::fabs(e.vectors[0][0] - e.vectors[0][1]), std::sqrt(2.0), 1e-12);
}

TEST(Lanczos, OtherSizesAndTheIterationLimit) {
    expect_decomposition<2>({2, 1, 1, 2}, lanczos_eigen<2>({2, 1, 1, 2}), {3, 1});
    const Matrix<3> tri = {2, -1, 0, -1, 2, -1, 0, -1, 2};
    // The eigenvalues of this second-difference matrix are 2 - 2cos(k pi / 4) for k = 1..3, that
    // is 2 - sqrt(2), 2 and 2 + sqrt(2).
    expect_decomposition<3>(tri, lanczos_eigen<3>(tri), {2 + std::sqrt(2.0), 2, 2 - std::sqrt(2.0)});

    const Matrix<4> diag = {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 2};
    // A second argument of 2 returns two pairs, and 0 returns none.
    EXPECT_EQ(lanczos_eigen<4>(diag, 2).count, 2u);
    EXPECT_EQ(lanczos_eigen<4>(diag, 0).count, 0u);
}

TEST(Lanczos, NanInputEndsWithoutHanging) {
    const double nan = std::nan("");
    // Only termination and the pair count are checked, not the values.
    const auto e = lanczos_eigen<4>({nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(e.count, 4u);
}

TEST(ThreadRng, EachThreadSeedsItsOwn) {
    std::uint64_t first = 0, second = 0;
    // Each short-lived thread takes the first draw of its own thread_rng, and the two draws must
    // differ.
    std::thread([&] { first = thread_rng().next_u64(); }).join();
    std::thread([&] { second = thread_rng().next_u64(); }).join();
    EXPECT_NE(first, second);
    for (int i = 0; i < 1000; ++i) {
        const double u = uniform_unit_double(thread_rng());
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

}  // namespace
