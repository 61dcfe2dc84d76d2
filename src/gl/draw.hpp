#pragma once
// Vertex arrays and the whole fixed-function state of a draw. Passes set every piece of state they
// depend on before drawing, through DrawState::apply, so nothing leaks from one pass (or from the
// GUI painter) into the next.
#include <cstdint>

#include "gl/buffer.hpp"
#include "gl/gl.hpp"

namespace kest::gl {

class VertexArray {
public:
    // An array without attributes: what attribute-less draws (full-screen passes) need bound.
    static VertexArray create();
    GLuint id() const { return object_.id(); }
    void bind() const;

    // Attribute `index` reads `components` values of `type` per vertex from `buffer` at `offset`,
    // `stride` bytes apart. Integer types stay integers (glVertexArrayAttribIFormat), floats floats.
    void attribute(GLuint index, const Buffer& buffer, GLintptr offset, GLsizei stride, GLint components,
                   GLenum type);
    void indices(const Buffer& buffer);

private:
    Object<destroy_vertex_array> object_;
};

enum class Cull { None, Back, Front };

struct DrawState {
    bool depth_test = false;
    GLenum depth_func = GL_LESS;
    bool depth_write = false;
    Cull cull = Cull::None;  // front faces are counter-clockwise
    bool blend = false;      // straight alpha when on
    // Multisampled targets: the alpha of output 0 decides which samples a fragment covers. Cut-out
    // texels (alpha 0) then leave no trace without `discard`, which would keep the depth test
    // from running before the fragment shader.
    bool alpha_to_coverage = false;

    // Also: viewport untouched, scissor off, all colour writes on, sRGB conversion off, no
    // shader-written point size, depth range 0..1.
    void apply() const;

    // The world's geometry into the G-buffer: depth less-than with writes, back faces culled.
    static DrawState geometry() { return {true, GL_LESS, true, Cull::Back, false, false}; }
    // Full-screen passes: nothing but the colour writes.
    static DrawState fullscreen() { return {}; }
};

}  // namespace kest::gl
