/*
 * Keeps the GL-free state of chunk meshes. FaceCursor hands out ring positions, accept_mesh
 * records where a finished mesh landed, and plan_chunk_draws walks the chunks round the camera
 * each frame, filling the draw list and scheduling meshing jobs. Records carry needs_remesh and
 * meshing_pending between frames. plan_chunk_draws sets the pending flag when it schedules a job
 * and starts no new one while it is set; accept_mesh clears it when the mesh arrives.
 */
#include "render/chunk_meshes.hpp"

#include <iostream>

#include "physics.hpp"
#include "world.hpp"

namespace kest {

std::optional<std::uint64_t> FaceCursor::place(std::uint64_t n) {
    // A zero capacity or a mesh larger than the ring gets no place, and the cursor does not move.
    if (capacity == 0 || n > capacity) return std::nullopt;
    std::uint64_t start = position;
    // Jumps to the next lap when the last face would cross into it. With capacity 100 at position
    // 90, 10 faces give 90/100 = 0 against 100/100 = 1, so they start at 100 and the cursor moves
    // to 110, while 5 faces start at 90.
    if (position / capacity != (position + n) / capacity) start = (position / capacity + 1) * capacity;
    position = start + n;
    return start;
}

std::optional<std::uint64_t> accept_mesh(ChunkRenderRecords& records, const ChunkLocation& at, std::size_t faces,
                                         FaceCursor& cursor) {
    auto it = records.find(at);
    // A mesh for a chunk without a record is dropped, and no ring space is used.
    if (it == records.end()) return std::nullopt;
    const auto start = cursor.place(faces);
    if (!start) {
        std::cout << "Chunk mesh of " << faces << " faces does not fit the face ring of " << cursor.capacity
                  << "; chunk (" << at.x << ", " << at.y << ", " << at.z << ") is not drawn.\n";
        // The pending flag is cleared even though nothing was placed, so a later walk may schedule
        // the chunk again; its old range stays as it was.
        it->second.meshing_pending = false;
        return std::nullopt;
    }
    it->second.faces = FaceRange{*start, static_cast<std::uint32_t>(faces)};
    it->second.meshing_pending = false;
    return start;
}


std::pair<std::int64_t, std::int64_t> camera_chunk_column(const glm::dvec3& camera) {
    // Shifting a signed value right floors the division by 32, so x = -0.5 floors to -1 and lands
    // in column -1, not 0.
    return {physics::floor_to_i64(camera.x) >> 5, physics::floor_to_i64(camera.z) >> 5};
}

bool box_outside_view(const glm::mat4& view_projection, const glm::vec3& min, const glm::vec3& max) {
    glm::vec4 corners[8];
    for (int i = 0; i < 8; ++i)
        corners[i] = view_projection * glm::vec4(i & 1 ? max.x : min.x, i & 2 ? max.y : min.y, i & 4 ? max.z : min.z, 1.0f);
    for (int axis = 0; axis < 3; ++axis) {
        bool below = true, above = true;
        for (const glm::vec4& c : corners) {
            // In clip space a point lies inside when -w <= coordinate <= w on each axis; the box
            // is culled only when every corner is beyond the same plane.
            below = below && c[axis] < -c.w;
            above = above && c[axis] > c.w;
        }
        if (below || above) return true;
    }
    return false;
}

void ChunkDrawList::clear() {
    commands.clear();
    render_voxels.clear();
    *data = ChunkRenderData{};
    overrun = false;
}

void plan_chunk_draws(const World& world, ChunkRenderRecords& records, const ChunkWalk& walk,
                      const std::function<void(const Chunk&)>& schedule_mesh, ChunkDrawList& out) {
    const std::uint64_t refresh = face_refresh_distance(walk.capacity);
    for_each_spiral_column(walk.cx, walk.cz, walk.render_distance, [&](std::int64_t x, std::int64_t z) {
        for (std::int64_t y = 0; y < 4; ++y) {
            const ChunkLocation at{x, y, z};
            const Chunk* chunk = world.get_chunk(at);
            if (!chunk || chunk->generation_state != 2) continue;
            auto [it, inserted] = records.try_emplace(at);
            ChunkRenderRecord& record = it->second;
            // A new record always asks for a first mesh.
            if (inserted) record.needs_remesh = true;

            // The lambda comes last in the draw condition, so the frustum test runs only for
            // chunks that could be drawn.
            const auto in_view = [&] {
                if (!walk.view_projection) return true;
                // Corners relative to nothing but the chunk: 32-bit floats hold them exactly far out.
                const glm::vec3 min(static_cast<float>(x) * 32.0f, static_cast<float>(y) * 32.0f,
                                    static_cast<float>(z) * 32.0f);
                return !box_outside_view(*walk.view_projection, min, min + 32.0f);
            };
            if (record.faces && record.faces->count > 0 && !out.overrun &&
                !faces_overwritten(*record.faces, walk.cursor, walk.capacity) && in_view()) {
                const std::size_t k = out.commands.size();
                // Multiplying as unsigned avoids signed overflow; x = -3 still comes back as -96
                // after the cast.
                out.data->chunk_x[k] = static_cast<std::int32_t>(static_cast<std::uint64_t>(x) * 32);
                out.data->chunk_y[k] = static_cast<std::int32_t>(static_cast<std::uint64_t>(y) * 32);
                out.data->chunk_z[k] = static_cast<std::int32_t>(static_cast<std::uint64_t>(z) * 32);
                out.commands.push_back({record.faces->count, 1,
                                        static_cast<std::uint32_t>(record.faces->start % walk.capacity), 0});
                // Index k stays below 2048, the size of the origin arrays, because overrun stops
                // further commands once 2048 are listed.
                if (out.commands.size() == kMaxChunkDraws) {
                    std::cout << "Block draw commands overrun!!! " << out.commands.size() << "\n";
                    out.overrun = true;
                }
            }

            const std::uint64_t start = record.faces ? record.faces->start : 0;
            // With the game's ring the refresh distance is 39,321,600, so a range starting at 0 is
            // meshed again once the cursor reaches 39,321,600. A chunk without faces counts as
            // starting at 0.
            if (!record.meshing_pending && (record.needs_remesh || start + refresh <= walk.cursor)) {
                record.needs_remesh = false;
                record.meshing_pending = true;
                schedule_mesh(*chunk);
            }
            // Render voxels are listed whether or not the chunk was drawn or in view.
            for (std::uint16_t index : chunk->render_voxels) out.render_voxels.push_back(at.voxel_location(index));
        }
    });
}

std::vector<VoxelFace> single_voxel_faces(const VoxelVariant& voxel) {
    std::vector<VoxelFace> faces;
    if (!voxel.prefab || !voxel.prefab->model) return faces;
    const MeshedVoxel* model = &*voxel.prefab->model;
    if (const CubeModel* cube = model->cube()) {
        for (std::uint32_t k = 0; k < 6; ++k) {
            const auto face = static_cast<FaceId>(k);
            faces.push_back(pack_voxel_face(0, 0, 0, face, cube->get_rotated_cube_texture(cube_face_direction(face), voxel.rotation)));
        }
    } else if (const CrossModel* cross = model->cross()) {
        // q / 2 gives layer 0 to faces 6 and 7 and layer 1 to faces 8 and 9.
        for (std::uint32_t q = 0; q < 4; ++q) faces.push_back(pack_voxel_face(0, 0, 0, 6 + q, cross->layers[q / 2]));
    }
    return faces;
}

}  // namespace kest
