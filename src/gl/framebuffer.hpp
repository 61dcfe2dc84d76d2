#pragma once
// Off-screen framebuffers over textures, checked for completeness when made, and the plain
// description of where a pass draws (a framebuffer name and its size; 0 is the window's).
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "gl/gl.hpp"
#include "gl/texture.hpp"

namespace kest::gl {

struct RenderTarget {
    GLuint framebuffer = 0;
    std::uint32_t width = 0, height = 0;
    // Binds it for drawing with the viewport over the whole of it.
    void bind() const;
};

std::string framebuffer_status_name(GLenum status);

class Framebuffer {
public:
    Framebuffer() = default;
    // Colour attachment i is colors[i] (level 0), drawn to by fragment output location i; the depth
    // texture, when given, is the depth attachment. The error names the incompleteness
    // ("GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE", say). All attachments must have one size.
    static std::variant<Framebuffer, std::string> create(std::span<const Texture* const> colors, const Texture* depth);

    GLuint id() const { return object_.id(); }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    RenderTarget target() const { return {id(), width_, height_}; }

    // Clears ignore the write masks' current state: they set what they need first.
    void clear_color(std::uint32_t attachment, float r, float g, float b, float a) const;
    void clear_depth(float depth) const;

private:
    Object<destroy_framebuffer> object_;
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace kest::gl
