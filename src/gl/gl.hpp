#pragma once
// The typed OpenGL layer: small owners over libepoxy, one GL object each, freed in the destructor.
// Everything here runs on the thread whose context is current.
//
// Debug builds check for GL errors after every call made through KEST_GL and print each one with
// the call's text and place:
//   GL error GL_INVALID_VALUE in glTextureStorage2D(id, levels, format, w, h) at src/gl/texture.cpp:40
// Release builds make the call and nothing else.
#include <epoxy/gl.h>

#include <cstdint>
#include <string>

namespace kest::gl {

// Reads and prints every pending GL error after `call`; returns how many there were.
int report_errors(const char* call, const char* file, int line);
// For calls whose failure the caller must handle in every build (storage allocation and the like):
// empty when no error is pending, else "<what> failed: GL_OUT_OF_MEMORY". Drains the error queue.
std::string take_error(const char* what);
// How many GL errors report_errors has printed in this process (tests compare it before and after).
std::uint64_t errors_reported();
// "GL_INVALID_ENUM" and the like; the number in hex for codes it does not know.
std::string error_name(GLenum code);
// "0x0500": how a GL enumeration without a name of ours is shown.
std::string hex_code(GLenum code);
// Whether the current context renders on the processor (Mesa's llvmpipe or softpipe), read from
// GL_RENDERER.
bool software_renderer();

}  // namespace kest::gl

// KEST_GL for calls without a result, KEST_GL_GET for calls whose result is wanted.
#ifdef NDEBUG
#define KEST_GL(call) (call)
#define KEST_GL_GET(call) (call)
#else
#define KEST_GL(call)                                         \
    do {                                                      \
        call;                                                 \
        ::kest::gl::report_errors(#call, __FILE__, __LINE__); \
    } while (0)
#define KEST_GL_GET(call)                                        \
    ([&] {                                                       \
        auto kest_gl_result_ = call;                             \
        ::kest::gl::report_errors(#call, __FILE__, __LINE__);    \
        return kest_gl_result_;                                  \
    }())
#endif

namespace kest::gl {

// Owns one GL object name and frees it with `Destroy` (one of the functions below) when dropped.
// Move-only; a moved-from or default object holds 0 and frees nothing.
template <void (*Destroy)(GLuint)>
class Object {
public:
    Object() = default;
    explicit Object(GLuint id) : id_(id) {}
    ~Object() { reset(); }
    Object(Object&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Object& operator=(Object&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    GLuint id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }
    void reset() {
        if (id_) Destroy(id_);
        id_ = 0;
    }

private:
    GLuint id_ = 0;
};

void destroy_buffer(GLuint id);
void destroy_texture(GLuint id);
void destroy_sampler(GLuint id);
void destroy_framebuffer(GLuint id);
void destroy_vertex_array(GLuint id);
void destroy_program(GLuint id);
void destroy_shader(GLuint id);
void destroy_query(GLuint id);

}  // namespace kest::gl
