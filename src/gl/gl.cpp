/*
 * Implements error handling and object deletion for the GL layer. `report_errors` prints and
 * counts errors for KEST_GL in debug builds. `take_error` turns the first pending error into a
 * message for callers that must handle failure in every build. The destroy functions are the
 * deleters `Object` is instantiated with.
 */
#include "gl/gl.hpp"

#include <atomic>
#include <cstdio>
#include <string_view>

namespace kest::gl {

namespace {
// Atomic, so any thread may read the count through errors_reported.
std::atomic<std::uint64_t> g_errors{0};
}

// A 16-byte buffer holds "0x" plus up to eight hex digits, so any 32-bit code fits.
std::string hex_code(GLenum code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

std::string error_name(GLenum code) {
    switch (code) {
        case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
        case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
        case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
        default: return hex_code(code);
    }
}

int report_errors(const char* call, const char* file, int line) {
    int count = 0;
    // A lost context keeps reporting errors; a bound keeps this from spinning.
    for (GLenum e = glGetError(); e != GL_NO_ERROR && count < 16; e = glGetError()) {
        std::fprintf(stderr, "GL error %s in %s at %s:%d\n", error_name(e).c_str(), call, file, line);
        ++count;
    }
    // At most 16 errors are counted per call, matching the loop bound.
    g_errors += static_cast<std::uint64_t>(count);
    return count;
}

std::string take_error(const char* what) {
    // Only the first error names the failure; up to 16 more are read and dropped so a later check
    // does not pick them up.
    const GLenum first = glGetError();
    if (first == GL_NO_ERROR) return {};
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    return std::string(what) + " failed: " + error_name(first);
}

std::uint64_t errors_reported() { return g_errors.load(); }

void destroy_buffer(GLuint id) { glDeleteBuffers(1, &id); }
void destroy_texture(GLuint id) { glDeleteTextures(1, &id); }
void destroy_sampler(GLuint id) { glDeleteSamplers(1, &id); }
void destroy_framebuffer(GLuint id) { glDeleteFramebuffers(1, &id); }
void destroy_vertex_array(GLuint id) { glDeleteVertexArrays(1, &id); }
// Programs and shaders are deleted by single name, unlike the array-style calls above.
void destroy_program(GLuint id) { glDeleteProgram(id); }
void destroy_shader(GLuint id) { glDeleteShader(id); }
void destroy_query(GLuint id) { glDeleteQueries(1, &id); }

bool software_renderer() {
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // A null renderer string counts as hardware.
    if (!text) return false;
    const std::string_view renderer(text);
    // This is a substring match, so any renderer string containing either name counts as software.
    return renderer.find("llvmpipe") != std::string_view::npos || renderer.find("softpipe") != std::string_view::npos;
}

}  // namespace kest::gl
