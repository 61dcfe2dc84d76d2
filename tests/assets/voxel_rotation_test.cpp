/*
 * Checks the 24 voxel rotations and six face directions. Each rotation is numbered as facing + 6 ×
 * turn. The tests check that its matrix, its face-to-face map (rotate) and its cube texture row
 * agree with each other and with fixed tables. They also check names, offsets, opposites,
 * inversion, orthonormality and determinants. Out-of-range enum values must fall back to Up or
 * Front instead of aborting.
 */
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include <set>
#include <string>

#include "assets/voxel_rotation.hpp"

using namespace kest;
using D = VoxelDirection;
using R = VoxelRotation;

namespace {

// Dereferences each optional directly, so the loop relies on every number below
// kVoxelRotationCount converting.
std::vector<R> all_rotations() {
    std::vector<R> out;
    for (std::uint8_t i = 0; i < kVoxelRotationCount; ++i) out.push_back(*rotation_from_u8(i));
    return out;
}
// Listed in numeric order (Front is 0, Bottom is 5), which lets to_u8(face) index six-element
// arrays. The test below confirms this order.
constexpr D kAllDirections[] = {D::Front, D::Right, D::Back, D::Left, D::Top, D::Bottom};

glm::vec3 as_vec(const VoxelLocation& l) {
    return {static_cast<float>(l.x), static_cast<float>(l.y), static_cast<float>(l.z)};
}
// Uses w = 1, so the matrix's fourth column, which is checked to be zero elsewhere, takes part in
// the product.
glm::vec3 apply(const glm::mat4& m, glm::vec3 v) { return glm::vec3(m * glm::vec4(v, 1.0f)); }

// These are facings 1, 3 and 5, the odd half of each facing pair.
bool is_mirrored_plain_facing(R r) { return r == R::Down || r == R::South || r == R::West; }

// Row of the cube texture table as six slots, indexed by world face.
std::array<CubeSlot, 6> texture_row(R r) {
    std::array<CubeSlot, 6> row{};
    for (D face : kAllDirections) row[to_u8(face)] = rotated_cube_slot(r, face);
    return row;
}

}  // namespace

// Example: number 13 is "Down2", because 13 % 6 = 1 gives Down and 13 / 6 = 2 gives the turn.
TEST(VoxelRotation, NumberingNamesAndFacingTurnSplit) {
    const char* names[] = {"Up",  "Down",  "North",  "South",  "East",  "West",  "Up1", "Down1",
                           "North1", "South1", "East1", "West1", "Up2", "Down2", "North2", "South2",
                           "East2", "West2", "Up3", "Down3", "North3", "South3", "East3", "West3"};
    for (R r : all_rotations()) {
        const auto n = to_u8(r);
        EXPECT_EQ(to_string(r), names[n]);
        EXPECT_EQ(rotation_facing(r), n % 6);
        EXPECT_EQ(rotation_turn(r), n / 6);
        EXPECT_EQ(make_rotation(n % 6, n / 6), r);
    }
    // Any byte above 23 yields an empty optional instead of a rotation.
    EXPECT_FALSE(rotation_from_u8(24));
    EXPECT_FALSE(rotation_from_u8(255));
    EXPECT_FALSE(direction_from_u8(6));

    struct Dir {
        D d;
        const char* name;
        VoxelLocation offset;
        D opposite;
    };
    // Front is +z, Right is +x and Top is +y; each entry's opposite negates its offset.
    const Dir dirs[] = {{D::Front, "Front", {0, 0, 1}, D::Back},  {D::Right, "Right", {1, 0, 0}, D::Left},
                        {D::Back, "Back", {0, 0, -1}, D::Front},  {D::Left, "Left", {-1, 0, 0}, D::Right},
                        {D::Top, "Top", {0, 1, 0}, D::Bottom},    {D::Bottom, "Bottom", {0, -1, 0}, D::Top}};
    for (std::uint8_t i = 0; i < 6; ++i) {
        const Dir& c = dirs[i];
        EXPECT_EQ(direction_from_u8(i), c.d);
        EXPECT_EQ(to_string(c.d), c.name);
        EXPECT_EQ(offset(c.d), c.offset);
        EXPECT_EQ(reflect(c.d), c.opposite);
    }
}

TEST(VoxelRotation, PlainFacingsKeepTheirFaceTable) {
    // Row = rotation, column = Front, Right, Back, Left, Top, Bottom.
    const std::pair<R, std::array<D, 6>> rows[] = {
        {R::Up, {D::Front, D::Right, D::Back, D::Left, D::Top, D::Bottom}},
        {R::Down, {D::Front, D::Left, D::Back, D::Right, D::Bottom, D::Top}},
        {R::North, {D::Bottom, D::Right, D::Top, D::Left, D::Front, D::Back}},
        {R::South, {D::Top, D::Left, D::Bottom, D::Right, D::Back, D::Front}},
        {R::East, {D::Front, D::Bottom, D::Back, D::Top, D::Right, D::Left}},
        {R::West, {D::Back, D::Top, D::Front, D::Bottom, D::Left, D::Right}},
    };
    for (const auto& [r, row] : rows)
        for (D d : kAllDirections) EXPECT_EQ(rotate(d, r), row[to_u8(d)]) << to_string(r) << " " << to_string(d);
}

TEST(VoxelRotation, ListedMatricesKeepTheirSinglePrecisionEntries) {
    EXPECT_EQ(get_rotation(R::Up), glm::mat4(1.0f));
    EXPECT_EQ(apply(get_rotation(R::Down), {1, 2, 3}), glm::vec3(-1, -2, -3));

    // Entries that are zero in exact arithmetic carry float cos/sin rounding.
    const float cos90 = -4.371139e-8f, sin180 = -8.742278e-8f, cos270 = 1.1924881e-8f;
    struct Case {
        R r;
        float rows[3][3];
    };
    const Case cases[] = {
        {R::North, {{1, 0, 0}, {0, cos90, -1}, {0, 1, cos90}}},
        {R::South, {{1, 0, 0}, {0, cos90, 1}, {0, -1, cos90}}},
        {R::East, {{cos90, 1, 0}, {-1, cos90, 0}, {0, 0, 1}}},
        {R::West, {{cos90, -1, 0}, {1, cos90, 0}, {0, 0, 1}}},
        {R::Up1, {{cos90, 0, 1}, {0, 1, 0}, {-1, 0, cos90}}},
        {R::Up2, {{-1, 0, sin180}, {0, 1, 0}, {-sin180, 0, -1}}},
        {R::Up3, {{cos270, 0, -1}, {0, 1, 0}, {1, 0, cos270}}},
    };
    for (const auto& c : cases) {
        const glm::mat4 m = get_rotation(c.r);
        // glm matrices are column-major, so m[col][row] is read against the row-major table.
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_FLOAT_EQ(m[col][row], c.rows[row][col]) << to_string(c.r) << " row " << row << " col " << col;
        // The fourth column must be exactly (0, 0, 0, 1): no translation.
        EXPECT_EQ(m[3], glm::vec4(0, 0, 0, 1)) << to_string(c.r);
    }
    // Exact bit patterns for the rounded zeros, not just "close to zero".
    EXPECT_EQ(get_rotation(R::North)[1][1], cos90);
    EXPECT_EQ(get_rotation(R::Up2)[2][0], sin180);
    EXPECT_EQ(get_rotation(R::Up3)[0][0], cos270);
}

TEST(VoxelRotation, CubeTextureTableSpotChecksAndRowsArePermutations) {
    // North's Front face shows the PosY slot, because North turns the model's top toward Front.
    EXPECT_EQ(rotated_cube_slot(R::Up, D::Top), CubeSlot::PosY);
    EXPECT_EQ(rotated_cube_slot(R::North, D::Front), CubeSlot::PosY);
    EXPECT_EQ(rotated_cube_slot(R::Down, D::Top), CubeSlot::NegY);
    EXPECT_EQ(rotated_cube_slot(R::East3, D::Top), CubeSlot::NegZ);
    EXPECT_EQ(rotated_cube_slot(R::South2, D::Right), CubeSlot::NegX);

    const std::array<std::uint16_t, 6> layers{10, 11, 12, 13, 14, 15};
    // The layer array is in slot order, so Up1's Front face showing the fourth slot gives 13.
    EXPECT_EQ(rotated_cube_texture(layers, R::Up1, D::Front), 13);  // neg_x
    for (R r : all_rotations()) {
        std::set<CubeSlot> seen;
        for (D face : kAllDirections) seen.insert(rotated_cube_slot(r, face));
        // Six distinct slots means each rotation's row is a permutation, so no slot is shown twice
        // or lost.
        EXPECT_EQ(seen.size(), 6u) << to_string(r);
    }
}

// Every rotation's matrix, face turn and texture row put the model's top on the facing's face.
TEST(VoxelRotation, AllRotationsPointTheModelTopAtTheirFacing) {
    // Indexed by facing number: Up goes to Top, Down to Bottom, North to Front, South to Back,
    // East to Right and West to Left.
    const D facing_faces[] = {D::Top, D::Bottom, D::Front, D::Back, D::Right, D::Left};
    for (R r : all_rotations()) {
        const D face = facing_faces[rotation_facing(r)];
        EXPECT_EQ(facing_direction(r), face) << to_string(r);
        EXPECT_EQ(rotate(D::Top, r), face) << to_string(r);
        EXPECT_EQ(rotated_cube_slot(r, face), CubeSlot::PosY) << to_string(r);
        // The model's up vector (0, 1, 0) must land on the facing face's offset. The tolerance
        // absorbs float residues such as cos90.
        const glm::vec3 up = apply(get_rotation(r), {0, 1, 0});
        EXPECT_LT(glm::length(up - as_vec(offset(face))), 1e-6f) << to_string(r);
    }
}

// Apart from the three mirrored plain facings (whose established tables differ from each other),
// the matrix, the face turn and the cube texture row describe one and the same map for all rotations.
TEST(VoxelRotation, MatrixRotateAndTextureRowAgreeForAllRotations) {
    for (R r : all_rotations()) {
        if (is_mirrored_plain_facing(r)) continue;
        const glm::mat4 m = get_rotation(r);
        for (D d : kAllDirections) {
            // The world face that model face d turns to must show d's own slot, and the matrix
            // must move d's offset onto that face's offset.
            const D world = rotate(d, r);
            EXPECT_EQ(rotated_cube_slot(r, world), direction_slot(d)) << to_string(r) << " " << to_string(d);
            EXPECT_LT(glm::length(apply(m, as_vec(offset(d))) - as_vec(offset(world))), 1e-6f)
                << to_string(r) << " " << to_string(d);
        }
    }
}

TEST(VoxelRotation, AllRotationsAreOrthonormalPermutationsOfFaces) {
    for (R r : all_rotations()) {
        std::set<D> seen;
        for (D d : kAllDirections) {
            seen.insert(rotate(d, r));
            // Rotating must keep opposite faces opposite: the reflection of d turns to the
            // reflection of d's image.
            EXPECT_EQ(rotate(reflect(d), r), reflect(rotate(d, r))) << to_string(r) << " " << to_string(d);
        }
        EXPECT_EQ(seen.size(), 6u) << to_string(r);

        const glm::mat3 m(get_rotation(r));
        // For an orthonormal matrix, M transposed times M is the identity, within 1e-6.
        const glm::mat3 mtm = glm::transpose(m) * m;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(mtm[i][j], i == j ? 1.0f : 0.0f, 1e-6f) << to_string(r);
        EXPECT_NEAR(std::abs(glm::determinant(m)), 1.0f, 1e-6f) << to_string(r);
    }
    // Up, North and East turn the model; Down, South and West rows are mirror images of them, and so
    // are the matrices derived from those rows. South and West keep their established proper matrices.
    for (R r : all_rotations()) {
        if (r == R::South || r == R::West) continue;
        // Facing numbers 0, 2 and 4 (Up, North, East) must give determinant +1, and odd ones -1.
        // For example, Down1 is number 7 with facing 1, so its determinant is -1.
        const bool proper = rotation_facing(r) % 2 == 0;
        EXPECT_NEAR(glm::determinant(glm::mat3(get_rotation(r))), proper ? 1.0f : -1.0f, 1e-6f) << to_string(r);
    }
    // Turned rotations without an established matrix are exact signed permutations.
    for (R r : all_rotations()) {
        // Skips the six plain facings and Up1 to Up3, whose listed matrices carry float residues.
        if (to_u8(r) < 6 || r == R::Up1 || r == R::Up2 || r == R::Up3) continue;
        const glm::mat4 m = get_rotation(r);
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row)
                EXPECT_TRUE(m[c][row] == 0.0f || m[c][row] == 1.0f || m[c][row] == -1.0f) << to_string(r);
    }
}

TEST(VoxelRotation, InvertIsTheOppositeFacingWithTheSameTurn) {
    const std::pair<R, R> pairs[] = {{R::Up, R::Down}, {R::North, R::South}, {R::East, R::West},
                                     {R::Up1, R::Down1}, {R::North2, R::South2}, {R::West3, R::East3}};
    for (auto [a, b] : pairs) {
        EXPECT_EQ(invert(a), b);
        EXPECT_EQ(invert(b), a);
    }
    const D axis_faces[][2] = {{D::Top, D::Bottom}, {D::Front, D::Back}, {D::Right, D::Left}};
    for (R r : all_rotations()) {
        const R inv = invert(r);
        EXPECT_EQ(invert(inv), r) << to_string(r);
        EXPECT_EQ(rotation_turn(inv), rotation_turn(r)) << to_string(r);
        EXPECT_EQ(facing_direction(inv), reflect(facing_direction(r))) << to_string(r);
        // The texture row of the inverse is the mirror image across the facing's axis.
        auto expected = texture_row(r);
        // The axis row is facing / 2. For example, East3 has facing 4, so its Right and Left
        // entries are swapped.
        const auto* pair = axis_faces[rotation_facing(r) / 2];
        std::swap(expected[to_u8(pair[0])], expected[to_u8(pair[1])]);
        EXPECT_EQ(texture_row(inv), expected) << to_string(r);
    }
}

TEST(VoxelRotation, OutOfRangeValuesNeverAbort) {
    // 24 is the first invalid number and 255 the largest byte.
    for (std::uint8_t v : {std::uint8_t{24}, std::uint8_t{200}, std::uint8_t{255}}) {
        const auto r = static_cast<R>(v);
        EXPECT_EQ(to_string(r), "Up");
        EXPECT_EQ(get_rotation(r), glm::mat4(1.0f));
        // An out-of-range value behaves as Up, so its inverse is Down. An out-of-range direction
        // behaves as Front, which North sends to Bottom.
        EXPECT_EQ(invert(r), R::Down);
        EXPECT_EQ(rotate(D::Left, r), D::Left);
        EXPECT_EQ(rotated_cube_slot(r, D::Top), CubeSlot::PosY);
        const auto d = static_cast<D>(v);
        EXPECT_EQ(to_string(d), "Front");
        EXPECT_EQ(offset(d), (VoxelLocation{0, 0, 1}));
        EXPECT_EQ(rotate(d, R::North), D::Bottom);
    }
}
