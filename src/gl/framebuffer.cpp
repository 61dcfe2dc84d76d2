/*
 * Builds framebuffers from level 0 of textures and checks sizes itself before asking GL for
 * completeness. Clears first force the write mask and scissor state that would otherwise restrict
 * them. These clears leave scissor off and the mask on afterwards. `RenderTarget` is the plain
 * name-and-size form that passes bind.
 */
#include "gl/framebuffer.hpp"

#include <vector>

namespace kest::gl {

// The viewport comes from the stored width and height, not from anything queried from GL.
void RenderTarget::bind() const {
    KEST_GL(glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer));
    KEST_GL(glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height)));
}

std::string framebuffer_status_name(GLenum status) {
    switch (status) {
        case GL_FRAMEBUFFER_COMPLETE: return "GL_FRAMEBUFFER_COMPLETE";
        case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
        case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
        case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
        case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
        case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
        case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS: return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
        // Unknown statuses fall through to error_name, which shows codes it does not know in hex.
        default: return error_name(status);
    }
}

std::variant<Framebuffer, std::string> Framebuffer::create(std::span<const Texture* const> colors,
                                                           const Texture* depth) {
    // The size comes from the first colour texture, or from the depth texture when there are no
    // colours.
    const Texture* first = !colors.empty() ? colors.front() : depth;
    // A framebuffer with neither colour nor depth is refused before any GL object is made.
    if (!first) return std::string("a framebuffer needs an attachment");
    Framebuffer f;
    GLuint id = 0;
    KEST_GL(glCreateFramebuffers(1, &id));
    // The name is owned before any check, so every early error return frees it.
    f.object_ = Object<destroy_framebuffer>(id);
    f.width_ = first->width();
    f.height_ = first->height();
    std::vector<GLenum> draw_buffers;
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // A null colour entry is reported as a size mismatch too.
        if (!colors[i] || colors[i]->width() != f.width_ || colors[i]->height() != f.height_)
            return std::string("framebuffer attachments differ in size");
        // Entry i attaches at GL_COLOR_ATTACHMENT0 + i; three colours fill attachments 0, 1 and 2,
        // and the draw buffers list them in that order.
        const GLenum attachment = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i);
        KEST_GL(glNamedFramebufferTexture(id, attachment, colors[i]->id(), 0));
        draw_buffers.push_back(attachment);
    }
    if (depth) {
        if (depth->width() != f.width_ || depth->height() != f.height_)
            return std::string("framebuffer attachments differ in size");
        KEST_GL(glNamedFramebufferTexture(id, GL_DEPTH_ATTACHMENT, depth->id(), 0));
    }
    // A depth-only framebuffer draws to GL_NONE, so no fragment output is routed to a missing
    // colour attachment.
    if (draw_buffers.empty()) {
        KEST_GL(glNamedFramebufferDrawBuffer(id, GL_NONE));
    } else {
        KEST_GL(glNamedFramebufferDrawBuffers(id, static_cast<GLsizei>(draw_buffers.size()), draw_buffers.data()));
    }
    const GLenum status = glCheckNamedFramebufferStatus(id, GL_DRAW_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) return "framebuffer incomplete: " + framebuffer_status_name(status);
    return f;
}

void Framebuffer::clear_color(std::uint32_t attachment, float r, float g, float b, float a) const {
    const float value[4] = {r, g, b, a};
    // Only this attachment's colour mask is reset, because a buffer clear honours the mask.
    KEST_GL(glColorMaski(attachment, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE));
    // Scissor is disabled so the clear covers the whole attachment; it stays off afterwards.
    KEST_GL(glDisable(GL_SCISSOR_TEST));
    KEST_GL(glClearNamedFramebufferfv(id(), GL_COLOR, static_cast<GLint>(attachment), value));
}

void Framebuffer::clear_depth(float depth) const {
    // The depth mask must be on for the clear to write depth, and it is left on.
    KEST_GL(glDepthMask(GL_TRUE));
    KEST_GL(glDisable(GL_SCISSOR_TEST));
    KEST_GL(glClearNamedFramebufferfv(id(), GL_DEPTH, 0, &depth));
}

}  // namespace kest::gl
