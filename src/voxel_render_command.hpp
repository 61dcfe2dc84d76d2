#pragma once
// One request to draw a voxel outside the chunk meshes (construct previews and the like). The
// client keeps a list of these per frame; its world pass draws the list and empties it.
#include <array>
#include <vector>

#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"

namespace kest {

// Red, green, blue, alpha.
using Rgba = std::array<float, 4>;

// How a voxel drawn from a render command (not from the world) is to be drawn: what its own
// `on_render` handler receives in place of unit.
struct FakeRender {
    Rgba tint{1.0f, 1.0f, 1.0f, 1.0f};
    VoxelRotation rotation = VoxelRotation::Up;
    friend bool operator==(const FakeRender&, const FakeRender&) = default;
};

struct VoxelRenderCommand {
    VoxelVariantHandle voxel;
    VoxelLocation location;
    Rgba tint{1.0f, 1.0f, 1.0f, 1.0f};
    float scale = 1.0f;  // the voxel shader's "scale" uniform

    FakeRender fake_render() const { return FakeRender{tint, voxel ? voxel->rotation : VoxelRotation::Up}; }
};

using VoxelRenderCommands = std::vector<VoxelRenderCommand>;

}  // namespace kest
