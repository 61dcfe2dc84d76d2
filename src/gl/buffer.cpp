/*
 * Creates immutable-storage buffers and writes to them, either by sub-data upload or through one
 * persistent write mapping. `create` stores the flags, and `write` and `map_persistent` later
 * check against them.
 */
#include "gl/buffer.hpp"

namespace kest::gl {

std::variant<Buffer, std::string> Buffer::create(std::size_t size, GLbitfield flags, const void* data) {
    // glNamedBufferStorage rejects a size of 0, so an empty request becomes one byte.
    if (size == 0) size = 1;
    Buffer b;
    GLuint id = 0;
    KEST_GL(glCreateBuffers(1, &id));
    // The name is owned before storage is allocated, so the error return below still frees it when
    // `b` is dropped.
    b.object_ = Object<destroy_buffer>(id);
    glNamedBufferStorage(id, static_cast<GLsizeiptr>(size), data, flags);
    if (auto error = take_error("glNamedBufferStorage"); !error.empty())
        return error + " (" + std::to_string(size) + " bytes)";
    b.size_ = size;
    b.flags_ = flags;
    return b;
}

bool Buffer::write(std::size_t offset, const void* data, std::size_t bytes) {
    // Checking `offset > size_` first lets `size_ - offset` stand in for `offset + bytes`, which
    // could overflow.
    if (!(flags_ & GL_DYNAMIC_STORAGE_BIT) || offset > size_ || bytes > size_ - offset) return false;
    if (bytes == 0) return true;
    KEST_GL(glNamedBufferSubData(id(), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data));
    return true;
}

void* Buffer::map_persistent() {
    // The buffer is mapped once; every later call returns the same pointer.
    if (mapped_) return mapped_;
    if ((flags_ & kPersistentWrite) != kPersistentWrite) return nullptr;
    mapped_ = glMapNamedBufferRange(id(), 0, static_cast<GLsizeiptr>(size_), kPersistentWrite);
    if (auto error = take_error("glMapNamedBufferRange"); !error.empty()) mapped_ = nullptr;
    return mapped_;
}

}  // namespace kest::gl
