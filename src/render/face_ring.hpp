#pragma once
// The face ring on the GPU: one buffer of face words, mapped once for writing, that chunk meshes
// are appended to round and round (chunk_meshes.hpp has the arithmetic). Writes wait until the GPU
// has finished the draws issued before them that read the ring.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "chunk_mesh.hpp"
#include "gl/buffer.hpp"
#include "gl/sync.hpp"
#include "render/chunk_meshes.hpp"

namespace kest {

// The game's largest ring, in face words: 384 MiB, for the largest render distance (16). A view
// of natural terrain holds about 2,500 faces a chunk, and a range is meshed again once it falls
// 25/128 of the ring behind the cursor, so the whole view must fit well within that.
inline constexpr std::uint64_t kMaxFaceRingCapacity = 100'663'296;
// The smallest: any one chunk's mesh fits many times over.
inline constexpr std::uint64_t kMinFaceRingCapacity = 4'194'304;

// The face words a client drawing `render_distance` chunk columns each way needs: the largest
// ring's share per drawn chunk, between the smallest and the largest ring. A driver may commit
// the whole buffer at once (a software one fills it), so the ring is no larger than the view.
std::uint64_t face_ring_capacity(std::int64_t render_distance);

class FaceRing {
public:
    // `capacity` face words (4 bytes each); tests use small ones. The contents start undefined.
    static std::variant<FaceRing, std::string> create(std::uint64_t capacity);

    std::uint64_t capacity() const { return cursor_.capacity; }
    FaceCursor& cursor() { return cursor_; }
    std::uint64_t position() const { return cursor_.position; }
    const gl::Buffer& buffer() const { return buffer_; }

    // Writes `faces` at ring position `start` (from the cursor's place()), waiting first for the
    // draws issued before the last fence.
    void write(std::uint64_t start, std::span<const VoxelFace> faces);
    // Call after issuing draws that read the ring.
    void fence_draws() { fence_ = gl::Fence::insert(); }

private:
    gl::Buffer buffer_;
    VoxelFace* mapped_ = nullptr;
    FaceCursor cursor_;
    gl::Fence fence_;
};


}  // namespace kest
