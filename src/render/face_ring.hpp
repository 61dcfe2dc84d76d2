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

class FaceRing {
public:
    // `capacity` face words (4 bytes each). The game's ring is kFaceRingCapacity (768 MiB, which
    // Mesa's software rasteriser commits at once); tests use small ones.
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
