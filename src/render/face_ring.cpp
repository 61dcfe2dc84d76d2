#include "render/face_ring.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace kest {

std::uint64_t face_ring_capacity(std::int64_t render_distance) {
    constexpr std::int64_t kLargestDistance = 16;
    constexpr std::uint64_t kLargestView = (2 * kLargestDistance + 1) * (2 * kLargestDistance + 1) * 4;
    const std::int64_t r = std::clamp<std::int64_t>(render_distance, 0, kLargestDistance);
    const auto view = static_cast<std::uint64_t>((2 * r + 1) * (2 * r + 1) * 4);
    // Whole pages of face words (4096 of them, 16 KiB).
    const std::uint64_t wanted = (kMaxFaceRingCapacity / kLargestView * view + 4095) / 4096 * 4096;
    return std::clamp(wanted, kMinFaceRingCapacity, kMaxFaceRingCapacity);
}

std::variant<FaceRing, std::string> FaceRing::create(std::uint64_t capacity) {
    if (capacity == 0) return std::string("face ring: no capacity");
    auto made = gl::Buffer::create(capacity * sizeof(VoxelFace), gl::Buffer::kPersistentWrite);
    if (auto* error = std::get_if<std::string>(&made)) return "face ring: " + *error;
    FaceRing ring;
    ring.buffer_ = std::move(std::get<gl::Buffer>(made));
    ring.mapped_ = static_cast<VoxelFace*>(ring.buffer_.map_persistent());
    if (!ring.mapped_) return std::string("face ring: the buffer cannot be mapped");
    ring.cursor_.capacity = capacity;
    return ring;
}

void FaceRing::write(std::uint64_t start, std::span<const VoxelFace> faces) {
    if (faces.empty()) return;
    if (fence_) {
        // The GPU must finish earlier draws before their faces may be overwritten; a second is
        // plenty for a frame, and a lost context must not hang the game.
        for (int tries = 0; !fence_.wait(1'000'000'000ull) && tries < 10; ++tries)
            std::cout << "Waiting for the GPU to finish drawing chunks...\n";
        fence_ = gl::Fence();
    }
    const std::uint64_t slot = start % cursor_.capacity;
    if (faces.size() > cursor_.capacity - slot) return;  // never wraps: placement keeps a mesh in one lap
    std::memcpy(mapped_ + slot, faces.data(), faces.size_bytes());
}

}  // namespace kest
