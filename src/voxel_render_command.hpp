#pragma once
// One request to draw a voxel outside the chunk meshes (construct previews and the like). The
// client keeps a list of these per frame; its world pass draws the list and empties it.
#include <array>
#include <vector>

#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"

namespace kest {

struct VoxelRenderCommand {
    VoxelVariantHandle voxel;          // whose model is drawn
    VoxelLocation location;
    std::array<float, 4> tint{};       // red, green, blue, alpha
    float scale = 1.0f;                // the voxel shader's "scale" uniform
};

using VoxelRenderCommands = std::vector<VoxelRenderCommand>;

}  // namespace kest
