#pragma once
// GPU buffers with immutable storage (glNamedBufferStorage): the size and the allowed uses are
// fixed at creation.
#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "gl/gl.hpp"

namespace kest::gl {

class Buffer {
public:
    // Storage flags as glNamedBufferStorage takes them.
    static constexpr GLbitfield kDynamic = GL_DYNAMIC_STORAGE_BIT;
    // Mapped once for writing for the buffer's whole life; writes are seen by the GPU without a
    // flush (the writer still orders them with fences).
    static constexpr GLbitfield kPersistentWrite = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;

    Buffer() = default;
    // `size` bytes (at least 1), filled from `data` when given. The error names the call and the
    // GL error (a driver out of memory, for one).
    static std::variant<Buffer, std::string> create(std::size_t size, GLbitfield flags, const void* data = nullptr);
    template <typename T>
    static std::variant<Buffer, std::string> from(std::span<const T> values, GLbitfield flags = 0) {
        return create(values.size_bytes(), flags, values.data());
    }

    GLuint id() const { return object_.id(); }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return static_cast<bool>(object_); }

    // Needs kDynamic; the range must lie inside the buffer (refused otherwise).
    bool write(std::size_t offset, const void* data, std::size_t bytes);

    // With kPersistentWrite: the whole buffer mapped for writing, kept until the buffer goes.
    // Null when the buffer was not made for it or mapping failed.
    void* map_persistent();
    void* mapped() const { return mapped_; }

private:
    Object<destroy_buffer> object_;
    std::size_t size_ = 0;
    GLbitfield flags_ = 0;
    void* mapped_ = nullptr;
};

}  // namespace kest::gl
