#pragma once
// The bookkeeping of chunk meshes, free of GL so it runs headless: where each chunk's faces lie in
// the face ring, which chunks need (re-)meshing, and which chunks a frame draws.
//
// The face ring is one big GPU buffer of face words written round and round. A position in it
// only grows (slot = position mod capacity), so a range written long ago is known to be
// overwritten once the cursor has gone a whole capacity past its start; such a range is never
// drawn (it would show another chunk's faces) and the chunk is meshed again. Ranges far behind the
// cursor are refreshed well before that.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "chunk.hpp"
#include "chunk_mesh.hpp"
#include "partial_world.hpp"

namespace kest {

class World;
using FaceRange = ChunkRenderRecord::FaceRange;

// Face words the game's ring holds (768 MiB).
inline constexpr std::uint64_t kFaceRingCapacity = 201'326'592;

// How far behind the cursor a range may fall before its chunk is meshed and uploaded again:
// 25/128 of the capacity (39,321,600 faces for the game's ring).
constexpr std::uint64_t face_refresh_distance(std::uint64_t capacity) {
    return capacity / 128 * 25 + capacity % 128 * 25 / 128;
}

// True when faces written after `range`, up to `cursor`, have reached its slots.
constexpr bool faces_overwritten(const FaceRange& range, std::uint64_t cursor, std::uint64_t capacity) {
    return cursor > range.start && cursor - range.start > capacity;
}

// The ring's write position. A mesh never wraps round the end of the buffer: when it would reach
// the end (ending exactly there counts), it starts at the next lap instead.
struct FaceCursor {
    std::uint64_t capacity = kFaceRingCapacity;
    std::uint64_t position = 0;

    // Where `n` faces go, advancing the cursor past them; nothing when they cannot fit the ring.
    std::optional<std::uint64_t> place(std::uint64_t n);
};

// Records the arrival of `faces` faces for `at`: the chunk's range becomes (start, faces) and its
// job is over. Nothing (and no change) when the chunk has no record, whose faces are dropped, or
// when the mesh is larger than the whole ring (printed).
std::optional<std::uint64_t> accept_mesh(ChunkRenderRecords& records, const ChunkLocation& at, std::size_t faces,
                                         FaceCursor& cursor);

// The chunk column under the camera: floor of x and z (saturated to 64 bits, not-a-number as 0)
// shifted right by 5.
std::pair<std::int64_t, std::int64_t> camera_chunk_column(const glm::dvec3& camera);

// The chunk columns round (cx, cz) in a square spiral: (cx, cz) first, then legs of growing
// length +x, +z, -x, -z (1, 1, 2, 2, 3, ...), ending when a +x leg would step to offset R + 1:
// every column within R on both axes, (2R + 1)^2 of them. A negative R counts as 0.
template <typename F>
void for_each_spiral_column(std::int64_t cx, std::int64_t cz, std::int64_t R, F&& f) {
    if (R < 0) R = 0;
    auto at = [&](std::int64_t dx, std::int64_t dz) {
        f(static_cast<std::int64_t>(static_cast<std::uint64_t>(cx) + static_cast<std::uint64_t>(dx)),
          static_cast<std::int64_t>(static_cast<std::uint64_t>(cz) + static_cast<std::uint64_t>(dz)));
    };
    std::int64_t x = 0, z = 0;
    at(0, 0);
    for (std::int64_t length = 1;; length += 2) {
        for (std::int64_t i = 0; i < length; ++i) {
            if (x + 1 > R) return;
            at(++x, z);
        }
        for (std::int64_t i = 0; i < length; ++i) at(x, ++z);
        for (std::int64_t i = 0; i <= length; ++i) at(--x, z);
        for (std::int64_t i = 0; i <= length; ++i) at(x, --z);
    }
}

// The GPU's indirect array draw, 16 bytes.
struct DrawArraysIndirectCommand {
    std::uint32_t count = 0;
    std::uint32_t instance_count = 1;
    std::uint32_t first = 0;
    std::uint32_t base_instance = 0;
};
static_assert(sizeof(DrawArraysIndirectCommand) == 16);

// Chunks one frame can draw: the chunk shader's origin arrays have this many entries.
inline constexpr std::size_t kMaxChunkDraws = 2048;

// The chunk shader's "RenderData" block: entry k is the voxel origin of the chunk drawn by
// indirect command k.
struct ChunkRenderData {
    std::array<std::int32_t, kMaxChunkDraws> chunk_x{};
    std::array<std::int32_t, kMaxChunkDraws> chunk_y{};
    std::array<std::int32_t, kMaxChunkDraws> chunk_z{};
};
static_assert(sizeof(ChunkRenderData) == 24576);

// What a frame draws of the chunks, kept between frames so that its lists are reused.
struct ChunkDrawList {
    std::vector<DrawArraysIndirectCommand> commands;
    std::unique_ptr<ChunkRenderData> data = std::make_unique<ChunkRenderData>();
    // The voxels whose prefab renders through its script, chunk by chunk in walk order: each gets
    // the Render client event.
    std::vector<VoxelLocation> render_voxels;
    bool overrun = false;  // more chunks had faces than one draw can take

    void clear();
};

struct ChunkWalk {
    std::int64_t cx = 0, cz = 0;         // the camera's chunk column
    std::int64_t render_distance = 0;    // in chunk columns
    std::uint64_t cursor = 0;            // the ring cursor after this frame's uploads
    std::uint64_t capacity = kFaceRingCapacity;
    // When given, projection x view of the frame: chunks wholly outside the view get no draw
    // command (they are still meshed, and their voxels still get their events).
    std::optional<glm::mat4> view_projection;
};

// True when no part of the box min..max (world coordinates) can be inside the view volume of
// `view_projection`: all eight corners lie beyond one of its six planes.
bool box_outside_view(const glm::mat4& view_projection, const glm::vec3& min, const glm::vec3& max);

// A frame's walk over the chunks: the spiral of columns, levels y = 0..3 of each. A chunk that
// is missing or not yet decorated is skipped. Every other chunk gets a record (new ones need a
// mesh); one whose faces are in the ring and not overwritten, and that is not out of view, gets a
// draw command and its origin;
// one that needs a mesh, or whose faces fell a refresh distance behind the cursor, and has no job
// running, is handed to `schedule_mesh` (which takes a snapshot of it) and marked as meshing; its render-set
// voxels are listed. At the 2048th command "Block draw commands overrun!!! 2048" is printed and
// further chunks of the frame are not drawn (they are still meshed and listed).
void plan_chunk_draws(const World& world, ChunkRenderRecords& records, const ChunkWalk& walk,
                      const std::function<void(const Chunk&)>& schedule_mesh, ChunkDrawList& out);

// The faces of one voxel drawn on its own (position bits 0): a cube kind gives face k = 0..5 with
// the layer its rotated cube shows on side Right, Top, Front, Left, Bottom, Back; a cross gives
// faces 6 and 7 with its first layer, 8 and 9 with its second; no model gives none.
std::vector<VoxelFace> single_voxel_faces(const VoxelVariant& voxel);

}  // namespace kest
