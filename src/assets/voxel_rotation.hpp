#pragma once
// The 24 orientations a voxel can be placed in and the six faces of a voxel, with the operations
// that turn models, faces and cube textures.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <glm/mat4x4.hpp>

#include "assets/voxel_location.hpp"

namespace kest {

// facing + 6 * turn. The facing (0..5) is the world direction the model's top (+y) points to; the
// turn (0..3) is a further quarter turn. Stored as one byte; 24 and above are invalid.
enum class VoxelRotation : std::uint8_t {
    Up, Down, North, South, East, West,
    Up1, Down1, North1, South1, East1, West1,
    Up2, Down2, North2, South2, East2, West2,
    Up3, Down3, North3, South3, East3, West3,
};
inline constexpr std::size_t kVoxelRotationCount = 24;

// The six faces in world terms: east +x, up +y, north +z.
enum class VoxelDirection : std::uint8_t { Front, Right, Back, Left, Top, Bottom };
inline constexpr std::size_t kVoxelDirectionCount = 6;

// A cube model's six texture slots, in the order the model stores them.
enum class CubeSlot : std::uint8_t { PosX, PosY, PosZ, NegX, NegY, NegZ };

// Every operation below accepts any byte value: an out-of-range rotation is treated as Up and an
// out-of-range direction as Front, so no call can read outside its tables.
std::optional<VoxelRotation> rotation_from_u8(std::uint8_t value);
std::optional<VoxelDirection> direction_from_u8(std::uint8_t value);

constexpr std::uint8_t to_u8(VoxelRotation r) { return static_cast<std::uint8_t>(r); }
constexpr std::uint8_t to_u8(VoxelDirection d) { return static_cast<std::uint8_t>(d); }

// 0 Up, 1 Down, 2 North, 3 South, 4 East, 5 West.
std::uint8_t rotation_facing(VoxelRotation r);
// 0..3.
std::uint8_t rotation_turn(VoxelRotation r);
// facing and turn are taken modulo 6 and 4.
VoxelRotation make_rotation(std::uint8_t facing, std::uint8_t turn);
// The world face the model's top points to.
VoxelDirection facing_direction(VoxelRotation r);

std::string_view to_string(VoxelRotation r);  // "Up", "Down1", ... "West3"
std::string_view to_string(VoxelDirection d);  // "Front", ... "Bottom"

// 4x4 matrix turning model coordinates into world coordinates (column vectors, no translation).
// Up, Down, North, South, East, West, Up1, Up2 and Up3 keep their established matrices (built from
// single-precision cos/sin, so zero entries carry rounding of about 1e-7; Down is the point
// reflection). Every other rotation gets the exact signed permutation that its cube texture row
// describes.
glm::mat4 get_rotation(VoxelRotation r);

// The opposite facing with the same turn: Up <-> Down, North <-> South, East <-> West.
VoxelRotation invert(VoxelRotation r);

// The world face a model face turns to. Rotations 0..5 keep their established face table (for Down,
// South and West a mirror image that differs from their matrices); every turned rotation follows
// its cube texture row, i.e. the cube slot of model face d is shown on world face rotate(d, r).
VoxelDirection rotate(VoxelDirection d, VoxelRotation r);

// Unit step through a face.
VoxelLocation offset(VoxelDirection d);
// The opposite face.
VoxelDirection reflect(VoxelDirection d);

// Which cube slot is shown on world face `face` of a voxel with rotation `r`.
CubeSlot rotated_cube_slot(VoxelRotation r, VoxelDirection face);
// The model direction a cube slot faces when unrotated (PosX -> Right, PosY -> Top, ...).
VoxelDirection slot_direction(CubeSlot s);
CubeSlot direction_slot(VoxelDirection d);
std::string_view to_string(CubeSlot s);  // "pos_x", ...

// The layer shown on world face `face` of a cube whose slots hold `layers` (pos_x, pos_y, pos_z,
// neg_x, neg_y, neg_z).
inline std::uint16_t rotated_cube_texture(const std::array<std::uint16_t, 6>& layers, VoxelRotation r,
                                          VoxelDirection face) {
    return layers[static_cast<std::size_t>(rotated_cube_slot(r, face))];
}

}  // namespace kest
