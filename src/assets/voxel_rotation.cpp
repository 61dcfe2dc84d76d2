/*
 * Implements the rotation, face and cube-slot operations over fixed lookup tables indexed by enum
 * value. Every public call first passes its argument through idx, which clamps anything out of
 * range to entry 0, so table reads stay in bounds. Face turns come from kFaceRotation, built at
 * compile time: the six plain facings copy kPlainFaceRotation, and each turned rotation is derived
 * from its kCubeTexture row. get_rotation builds matrices either from single-axis turns or, for
 * the remaining turned rotations, from kFaceRotation and kOffsets, so one cube texture table
 * drives faces, textures and those matrices alike.
 */
#include "assets/voxel_rotation.hpp"

#include <cmath>
#include <numbers>

namespace kest {
namespace {

using D = VoxelDirection;
using S = CubeSlot;

// Out-of-range values map to 0 (Up, Front or PosX); e.g. a rotation byte of 30 reads row 0, the
// same as Up.
constexpr std::size_t idx(VoxelRotation r) {
    return static_cast<std::size_t>(r) < kVoxelRotationCount ? static_cast<std::size_t>(r) : 0;
}
constexpr std::size_t idx(VoxelDirection d) {
    return static_cast<std::size_t>(d) < kVoxelDirectionCount ? static_cast<std::size_t>(d) : 0;
}
constexpr std::size_t idx(CubeSlot s) { return static_cast<std::size_t>(s) < 6 ? static_cast<std::size_t>(s) : 0; }

constexpr std::array<std::string_view, kVoxelRotationCount> kRotationNames = {
    "Up",  "Down",  "North",  "South",  "East",  "West",  "Up1", "Down1", "North1", "South1", "East1", "West1",
    "Up2", "Down2", "North2", "South2", "East2", "West2", "Up3", "Down3", "North3", "South3", "East3", "West3",
};
constexpr std::array<std::string_view, kVoxelDirectionCount> kDirectionNames = {"Front", "Right", "Back",
                                                                               "Left",  "Top",   "Bottom"};
constexpr std::array<std::string_view, 6> kSlotNames = {"pos_x", "pos_y", "pos_z", "neg_x", "neg_y", "neg_z"};

// Indexed by VoxelDirection: Front steps +z, Right +x, Back -z, Left -x, Top +y, Bottom -y.
constexpr std::array<VoxelLocation, kVoxelDirectionCount> kOffsets = {{
    {0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}}};
// kOpposite[d] is the face across from d, e.g. kOpposite[Top] = Bottom; applying it twice returns
// d.
constexpr std::array<D, kVoxelDirectionCount> kOpposite = {D::Back, D::Left, D::Front, D::Right, D::Bottom, D::Top};
// The world face each facing points the model's top to.
constexpr std::array<D, 6> kFacingFace = {D::Top, D::Bottom, D::Front, D::Back, D::Right, D::Left};
// kSlotDirection and kDirectionSlot are inverse tables, e.g. PosX -> Right and Right -> PosX; the
// Up row of kCubeTexture equals kDirectionSlot.
constexpr std::array<D, 6> kSlotDirection = {D::Right, D::Top, D::Front, D::Left, D::Bottom, D::Back};
constexpr std::array<S, kVoxelDirectionCount> kDirectionSlot = {S::PosZ, S::PosX, S::NegZ, S::NegX, S::PosY, S::NegY};

// Row = rotation, column = world face (Front, Right, Back, Left, Top, Bottom), entry = cube slot.
constexpr std::array<std::array<S, 6>, kVoxelRotationCount> kCubeTexture = {{
    {S::PosZ, S::PosX, S::NegZ, S::NegX, S::PosY, S::NegY},  // Up
    {S::PosZ, S::PosX, S::NegZ, S::NegX, S::NegY, S::PosY},  // Down
    {S::PosY, S::PosX, S::NegY, S::NegX, S::NegZ, S::PosZ},  // North
    {S::NegY, S::PosX, S::PosY, S::NegX, S::NegZ, S::PosZ},  // South
    {S::PosZ, S::PosY, S::NegZ, S::NegY, S::NegX, S::PosX},  // East
    {S::PosZ, S::NegY, S::NegZ, S::PosY, S::NegX, S::PosX},  // West
    {S::NegX, S::PosZ, S::PosX, S::NegZ, S::PosY, S::NegY},  // Up1
    {S::NegX, S::PosZ, S::PosX, S::NegZ, S::NegY, S::PosY},  // Down1
    {S::PosY, S::NegZ, S::NegY, S::PosZ, S::NegX, S::PosX},  // North1
    {S::NegY, S::NegZ, S::PosY, S::PosZ, S::NegX, S::PosX},  // South1
    {S::PosX, S::PosY, S::NegX, S::NegY, S::PosZ, S::NegZ},  // East1
    {S::PosX, S::NegY, S::NegX, S::PosY, S::PosZ, S::NegZ},  // West1
    {S::NegZ, S::NegX, S::PosZ, S::PosX, S::PosY, S::NegY},  // Up2
    {S::NegZ, S::NegX, S::PosZ, S::PosX, S::NegY, S::PosY},  // Down2
    {S::PosY, S::NegX, S::NegY, S::PosX, S::PosZ, S::NegZ},  // North2
    {S::NegY, S::NegX, S::PosY, S::PosX, S::PosZ, S::NegZ},  // South2
    {S::NegZ, S::PosY, S::PosZ, S::NegY, S::PosX, S::NegX},  // East2
    {S::NegZ, S::NegY, S::PosZ, S::PosY, S::PosX, S::NegX},  // West2
    {S::PosX, S::NegZ, S::NegX, S::PosZ, S::PosY, S::NegY},  // Up3
    {S::PosX, S::NegZ, S::NegX, S::PosZ, S::NegY, S::PosY},  // Down3
    {S::PosY, S::PosZ, S::NegY, S::NegZ, S::PosX, S::NegX},  // North3
    {S::NegY, S::PosZ, S::PosY, S::NegZ, S::PosX, S::NegX},  // South3
    {S::NegX, S::PosY, S::PosX, S::NegY, S::NegZ, S::PosZ},  // East3
    {S::NegX, S::NegY, S::PosX, S::PosY, S::NegZ, S::PosZ},  // West3
}};

// The established face turns of the six plain facings. Down, South and West are mirror images that
// scripts already rely on, so they stay as they are.
constexpr std::array<std::array<D, 6>, 6> kPlainFaceRotation = {{
    {D::Front, D::Right, D::Back, D::Left, D::Top, D::Bottom},   // Up
    {D::Front, D::Left, D::Back, D::Right, D::Bottom, D::Top},   // Down
    {D::Bottom, D::Right, D::Top, D::Left, D::Front, D::Back},   // North
    {D::Top, D::Left, D::Bottom, D::Right, D::Back, D::Front},   // South
    {D::Front, D::Bottom, D::Back, D::Top, D::Right, D::Left},   // East
    {D::Back, D::Top, D::Front, D::Bottom, D::Left, D::Right},   // West
}};

// Turned rotations: model face d goes to the world face that shows d's slot.
constexpr std::array<std::array<D, 6>, kVoxelRotationCount> build_face_rotation() {
    // Value-initialised, so a turned row whose kCubeTexture row lacked some slot would leave that
    // entry as Front.
    std::array<std::array<D, 6>, kVoxelRotationCount> out{};
    for (std::size_t r = 0; r < kVoxelRotationCount; ++r) {
        for (std::size_t d = 0; d < 6; ++d) {
            if (r < 6) {
                out[r][d] = kPlainFaceRotation[r][d];
                continue;
            }
            // Example: Up1 (r = 6), d = Right: Right's slot is PosX, which the Up1 row shows in
            // column 2, so Right turns to Back.
            const S slot = kDirectionSlot[d];
            for (std::size_t face = 0; face < 6; ++face)
                if (kCubeTexture[r][face] == slot) out[r][d] = static_cast<D>(face);
        }
    }
    return out;
}
constexpr auto kFaceRotation = build_face_rotation();

// Builds the standard rotation matrix about x (axis 0), y (axis 1) or z (any other value),
// converting degrees to radians in double precision before the float cos/sin.
glm::mat4 axis_rotation(int axis, double degrees) {
    const float a = static_cast<float>(degrees * std::numbers::pi / 180.0);
    const float c = std::cos(a), s = std::sin(a);
    glm::mat4 m(1.0f);  // m[column][row]
    switch (axis) {
        case 0:  // rows (1,0,0), (0,c,-s), (0,s,c)
            m[1][1] = c, m[2][1] = -s, m[1][2] = s, m[2][2] = c;
            break;
        case 1:  // rows (c,0,s), (0,1,0), (-s,0,c)
            m[0][0] = c, m[2][0] = s, m[0][2] = -s, m[2][2] = c;
            break;
        default:  // rows (c,-s,0), (s,c,0), (0,0,1)
            m[0][0] = c, m[1][0] = -s, m[0][1] = s, m[1][1] = c;
            break;
    }
    return m;
}

}  // namespace

// These checked conversions refuse bytes 24 and above (or 6 and above) instead of treating them as
// Up or Front the way idx does.
std::optional<VoxelRotation> rotation_from_u8(std::uint8_t value) {
    if (value >= kVoxelRotationCount) return std::nullopt;
    return static_cast<VoxelRotation>(value);
}
std::optional<VoxelDirection> direction_from_u8(std::uint8_t value) {
    if (value >= kVoxelDirectionCount) return std::nullopt;
    return static_cast<VoxelDirection>(value);
}

// Splits facing + 6 * turn: e.g. South2 (15) has facing 15 % 6 = 3 (South) and turn 15 / 6 = 2;
// make_rotation(3, 2) rebuilds 15.
std::uint8_t rotation_facing(VoxelRotation r) { return static_cast<std::uint8_t>(idx(r) % 6); }
std::uint8_t rotation_turn(VoxelRotation r) { return static_cast<std::uint8_t>(idx(r) / 6); }
// Both arguments are reduced first, so make_rotation(7, 5) gives facing 1 and turn 1, i.e. Down1
// (7).
VoxelRotation make_rotation(std::uint8_t facing, std::uint8_t turn) {
    return static_cast<VoxelRotation>(facing % 6 + 6 * (turn % 4));
}
VoxelDirection facing_direction(VoxelRotation r) { return kFacingFace[rotation_facing(r)]; }

std::string_view to_string(VoxelRotation r) { return kRotationNames[idx(r)]; }
std::string_view to_string(VoxelDirection d) { return kDirectionNames[idx(d)]; }
std::string_view to_string(CubeSlot s) { return kSlotNames[idx(s)]; }

// Dispatches on the clamped value, so an out-of-range rotation gets the identity matrix of Up.
glm::mat4 get_rotation(VoxelRotation r) {
    switch (static_cast<VoxelRotation>(idx(r))) {
        case VoxelRotation::Up: return glm::mat4(1.0f);
        case VoxelRotation::Down: {
            glm::mat4 m(1.0f);
            m[0][0] = m[1][1] = m[2][2] = -1.0f;
            return m;
        }
        case VoxelRotation::North: return axis_rotation(0, 90.0);
        case VoxelRotation::South: return axis_rotation(0, -90.0);
        case VoxelRotation::East: return axis_rotation(2, -90.0);
        case VoxelRotation::West: return axis_rotation(2, 90.0);
        case VoxelRotation::Up1: return axis_rotation(1, 90.0);
        case VoxelRotation::Up2: return axis_rotation(1, 180.0);
        case VoxelRotation::Up3: return axis_rotation(1, 270.0);
        default: break;
    }
    // Column j is where model axis j ends up in the world.
    glm::mat4 m(1.0f);
    constexpr D kAxes[3] = {D::Right, D::Top, D::Front};
    for (int j = 0; j < 3; ++j) {
        // Example for Down1: Right's slot PosX shows on world Back, so column 0 is (0, 0, -1); Top
        // (PosY) goes to Bottom, column 1 is (0, -1, 0); Front (PosZ) goes to Right, column 2 is
        // (1, 0, 0).
        const VoxelLocation o = kOffsets[idx(kFaceRotation[idx(r)][idx(kAxes[j])])];
        m[j][0] = static_cast<float>(o.x);
        m[j][1] = static_cast<float>(o.y);
        m[j][2] = static_cast<float>(o.z);
    }
    return m;
}

// Flipping bit 0 of the facing pairs 0-1, 2-3 and 4-5; e.g. North2 (14): facing 2 ^ 1 = 3, turn 2,
// giving South2 (15).
VoxelRotation invert(VoxelRotation r) { return make_rotation(rotation_facing(r) ^ 1u, rotation_turn(r)); }

VoxelDirection rotate(VoxelDirection d, VoxelRotation r) { return kFaceRotation[idx(r)][idx(d)]; }

VoxelLocation offset(VoxelDirection d) { return kOffsets[idx(d)]; }
VoxelDirection reflect(VoxelDirection d) { return kOpposite[idx(d)]; }

// Reads kCubeTexture directly; e.g. rotated_cube_slot(East, Top) is NegX.
CubeSlot rotated_cube_slot(VoxelRotation r, VoxelDirection face) { return kCubeTexture[idx(r)][idx(face)]; }
VoxelDirection slot_direction(CubeSlot s) { return kSlotDirection[idx(s)]; }
CubeSlot direction_slot(VoxelDirection d) { return kDirectionSlot[idx(d)]; }

}  // namespace kest
