/*
 * Sets up vertex arrays with direct state access and applies a complete fixed-function state. Each
 * attribute gets a binding slot of its own index. `DrawState::apply` sets or disables every listed
 * capability, so a pass starts from the same GL state whatever ran before.
 */
#include "gl/draw.hpp"

namespace kest::gl {

VertexArray VertexArray::create() {
    VertexArray v;
    GLuint id = 0;
    KEST_GL(glCreateVertexArrays(1, &id));
    v.object_ = Object<destroy_vertex_array>(id);
    return v;
}

void VertexArray::bind() const { KEST_GL(glBindVertexArray(id())); }

void VertexArray::attribute(GLuint index, const Buffer& buffer, GLintptr offset, GLsizei stride, GLint components,
                            GLenum type) {
    KEST_GL(glVertexArrayVertexBuffer(id(), index, buffer.id(), offset, stride));
    // Integer types use the IFormat call so shaders read them as integers rather than converted
    // floats; every other type takes the float path without normalization.
    const bool integer = type == GL_UNSIGNED_INT || type == GL_INT || type == GL_UNSIGNED_SHORT ||
                         type == GL_SHORT || type == GL_UNSIGNED_BYTE || type == GL_BYTE;
    if (integer) {
        KEST_GL(glVertexArrayAttribIFormat(id(), index, components, type, 0));
    } else {
        KEST_GL(glVertexArrayAttribFormat(id(), index, components, type, GL_FALSE, 0));
    }
    // Attribute `index` reads from binding slot `index`, the one set above, so two attributes from
    // one buffer still occupy two bindings.
    KEST_GL(glVertexArrayAttribBinding(id(), index, index));
    KEST_GL(glEnableVertexArrayAttrib(id(), index));
}

void VertexArray::indices(const Buffer& buffer) { KEST_GL(glVertexArrayElementBuffer(id(), buffer.id())); }

namespace {
void enable(GLenum cap, bool on) {
    if (on) {
        KEST_GL(glEnable(cap));
    } else {
        KEST_GL(glDisable(cap));
    }
}
}  // namespace

void DrawState::apply() const {
    enable(GL_DEPTH_TEST, depth_test);
    KEST_GL(glDepthFunc(depth_func));
    KEST_GL(glDepthMask(depth_write ? GL_TRUE : GL_FALSE));
    KEST_GL(glDepthRange(0.0, 1.0));
    enable(GL_CULL_FACE, cull != Cull::None);
    KEST_GL(glFrontFace(GL_CCW));
    // The cull face is set only when culling is on; a stale value has no effect while GL_CULL_FACE
    // is disabled.
    if (cull != Cull::None) KEST_GL(glCullFace(cull == Cull::Back ? GL_BACK : GL_FRONT));
    enable(GL_BLEND, blend);
    // Colour blends by source alpha, while destination alpha accumulates as src.a + dst.a·(1 −
    // src.a).
    if (blend) KEST_GL(glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA));
    enable(GL_SAMPLE_ALPHA_TO_COVERAGE, alpha_to_coverage);
    enable(GL_SCISSOR_TEST, false);
    enable(GL_FRAMEBUFFER_SRGB, false);
    enable(GL_PROGRAM_POINT_SIZE, false);
    enable(GL_STENCIL_TEST, false);
    KEST_GL(glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE));
}

}  // namespace kest::gl
