#pragma once
// Chunk meshing: every visible face of one chunk as a packed 32-bit word that the chunk shader
// unpacks. The mesher looks at the chunk alone, so faces on the chunk's border are always emitted.
//
//   ChunkMesher mesher;                                    // one per worker thread, reused
//   std::span<const VoxelFace> faces = mesher.collect_vertices(chunk);   // valid until the next call
//   std::vector<VoxelFace> owned(faces.begin(), faces.end());           // to hand the result on
//
// Faces come in three passes, concatenated: lines along x (z outer, then y; per voxel face 0 then
// face 3, or the four cross words), lines along y (z outer, then x; face 1 then face 4), lines
// along z (y outer, then x; face 2 then face 5). Only solid cubes hide a neighbour's face.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "assets/voxel_rotation.hpp"
#include "assets/voxel_texture.hpp"

namespace kest {

class Chunk;
class VoxelVolume;
class VoxelVariant;

// Packed face word: x | y << 5 | z << 10 | face << 15 | layer << 19.
using VoxelFace = std::uint32_t;

inline constexpr unsigned kFaceIdShift = 15;
inline constexpr unsigned kFaceLayerShift = 19;
inline constexpr unsigned kFaceLayerBits = 13;
// Texture layers a face word can address.
inline constexpr std::uint32_t kFaceLayerLimit = 1u << kFaceLayerBits;
static_assert(kMaxVoxelTextureLayers == kFaceLayerLimit,
              "the voxel texture store must refuse exactly the layers a face word cannot hold");

// Face ids: the six cube sides, then the four quads of a cross model.
enum class FaceId : std::uint8_t {
    PosX = 0, PosY = 1, PosZ = 2, NegX = 3, NegY = 4, NegZ = 5,
    Cross0 = 6, Cross1 = 7, Cross2 = 8, Cross3 = 9,
};

// Every field is cut to its width, so a bad value can never spill into a neighbouring field.
constexpr VoxelFace pack_voxel_face(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t face,
                                    std::uint32_t layer) {
    return (x & 31) | (y & 31) << 5 | (z & 31) << 10 | (face & 15) << kFaceIdShift |
           (layer & (kFaceLayerLimit - 1)) << kFaceLayerShift;
}
constexpr VoxelFace pack_voxel_face(std::uint32_t x, std::uint32_t y, std::uint32_t z, FaceId face,
                                    std::uint32_t layer) {
    return pack_voxel_face(x, y, z, static_cast<std::uint32_t>(face), layer);
}

struct UnpackedFace {
    std::uint8_t x = 0, y = 0, z = 0;
    std::uint8_t face = 0;
    std::uint16_t layer = 0;
    friend bool operator==(const UnpackedFace&, const UnpackedFace&) = default;
};
constexpr UnpackedFace unpack_voxel_face(VoxelFace w) {
    return {static_cast<std::uint8_t>(w & 31), static_cast<std::uint8_t>(w >> 5 & 31),
            static_cast<std::uint8_t>(w >> 10 & 31), static_cast<std::uint8_t>(w >> kFaceIdShift & 15),
            static_cast<std::uint16_t>(w >> kFaceLayerShift)};
}

// The cube direction whose texture a cube face id (0..5) shows: Right, Top, Front, Left, Bottom,
// Back. Ids above 5 give Front.
constexpr VoxelDirection cube_face_direction(FaceId face) {
    constexpr std::array<VoxelDirection, 6> dirs = {VoxelDirection::Right, VoxelDirection::Top,
                                                    VoxelDirection::Front, VoxelDirection::Left,
                                                    VoxelDirection::Bottom, VoxelDirection::Back};
    const auto i = static_cast<std::size_t>(face);
    return i < dirs.size() ? dirs[i] : VoxelDirection::Front;
}

// The instruction sets the kernel has a path for. Baseline runs on every x86-64 machine; the
// others are used where the processor has them. Every path gives the same words.
enum class MesherPath : std::uint8_t { Baseline, Avx2 };
inline constexpr std::array<MesherPath, 2> kMesherPaths = {MesherPath::Baseline, MesherPath::Avx2};

bool mesher_path_supported(MesherPath path);
// The fastest path this machine runs.
MesherPath best_mesher_path();

// What the mesher reads of a chunk: its kChunkVoxels palette indices in local-index order and the
// palette they index. An entry that is null, or whose count is 0 where counts are given, draws
// nothing.
struct MeshSource {
    std::span<const std::uint16_t> voxels;
    std::span<const std::shared_ptr<const VoxelVariant>> palette;
    std::span<const std::uint16_t> counts;  // one per palette entry, or none
};

// The meshing kernel with its scratch space. After the first chunks it allocates nothing more
// (the face buffer is sized for the worst case once; the palette tables grow to the largest
// palette seen). Not shared between threads: one mesher per worker.
class ChunkMesher {
public:
    ChunkMesher();  // on the best path
    // On the given path, or on Baseline where this machine lacks it.
    explicit ChunkMesher(MesherPath path);
    ~ChunkMesher();
    ChunkMesher(ChunkMesher&&) noexcept;
    ChunkMesher& operator=(ChunkMesher&&) noexcept;
    ChunkMesher(const ChunkMesher&) = delete;
    ChunkMesher& operator=(const ChunkMesher&) = delete;

    // Every visible face of the chunk exactly once (a cross voxel as four words), in pass order.
    // Reads the volume and the palette's prefab models; changes nothing. The span stays valid
    // until the next call on this mesher.
    std::span<const VoxelFace> collect_vertices(const Chunk& chunk);
    std::span<const VoxelFace> collect_vertices(const VoxelVolume& volume);
    std::span<const VoxelFace> collect_vertices(const MeshSource& source);

    // Most faces one chunk can have: six per voxel.
    static constexpr std::size_t kMaxFaces = 6 * 32 * 32 * 32;

    MesherPath path() const { return path_; }

    struct Scratch;

private:
    std::unique_ptr<Scratch> s_;
    MesherPath path_;
};

// False when no voxel in use has a model that gives faces (its mesh is empty): a look at the
// palette only.
bool has_drawable_voxels(const VoxelVolume& volume);
// The volume's palette with every entry that draws nothing (free, or without a model that gives
// faces) made null, into `out`; false, with `out` unspecified, when no entry is left.
bool drawable_palette(const VoxelVolume& volume, std::vector<std::shared_ptr<const VoxelVariant>>& out);

// The faces as an owned list, through a mesher kept per thread.
std::vector<VoxelFace> collect_vertices(const Chunk& chunk);

}  // namespace kest
