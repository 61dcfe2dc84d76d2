#pragma once
// Script names of the value types that several modules share. Every module that takes or returns
// one of these includes this header, so each type has one name and one metatable in an engine.
#include "assets/asset_builders.hpp"
#include "assets/identifier.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"
#include "modules/binding.hpp"
#include "modules/math_types.hpp"

KEST_SCRIPT_TYPE(kest::VoxelLocation, "VoxelLocation")
KEST_SCRIPT_TYPE(kest::VoxelRotation, "VoxelRotation")

// Content identifiers: modules hand them to each other (a voxel's pipette construct, an item's icon,
// identifiers stored in metadata), so each has its name here.
KEST_SCRIPT_TYPE(kest::VoxelIdentifier, "VoxelIdentifier")
KEST_SCRIPT_TYPE(kest::EntityIdentifier, "EntityIdentifier")
KEST_SCRIPT_TYPE(kest::ItemIdentifier, "ItemIdentifier")
KEST_SCRIPT_TYPE(kest::RecipeIdentifier, "RecipeIdentifier")
KEST_SCRIPT_TYPE(kest::ConstructIdentifier, "ConstructIdentifier")
KEST_SCRIPT_TYPE(kest::SoundIdentifier, "SoundIdentifier")
KEST_SCRIPT_TYPE(kest::TextureIdentifier, "TextureIdentifier")

// A colour: red, green, blue and alpha as 32-bit floats (tints of voxels, models and labels).
KEST_SCRIPT_TYPE(kest::Rgba, "Colour")

// 64-bit vectors and quaternions, 32-bit matrices: held in the userdata as they are, so a value
// keeps its precision on every trip through a script.
KEST_SCRIPT_TYPE(kest::math::Vec2, "Vec2")
KEST_SCRIPT_TYPE(kest::math::Vec3, "Vec3")
KEST_SCRIPT_TYPE(kest::math::Quaternion, "Quaternion")
KEST_SCRIPT_TYPE(kest::math::Matrix4, "Matrix4")
KEST_SCRIPT_TYPE(kest::AABB, "AABB")
