/*
 * Creates an OpenGL 4.5 core context with no window through EGL's surfaceless platform and makes
 * it current on the calling thread. A function-local static holds the one display for the whole
 * process, or the reason it could not be opened. create() reuses that display for each context,
 * asks for a configless, surfaceless 4.5 core context, makes it current, and then checks the
 * version the driver reports. The destructor releases only the context and leaves the display
 * initialised.
 */
#include "gl/headless_context.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#ifndef EGL_PLATFORM_SURFACELESS_MESA
// Defined here only when the EGL headers in use lack it, so the surfaceless platform can still be
// requested by value.
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

namespace kest::gl {

namespace {

// The display is initialised once and kept for the process: terminating it unloads the driver,
// which would leave the driver's own allocations behind as unreachable memory, and initialising it
// again for every context is slow.
std::variant<EGLDisplay, std::string> surfaceless_display() {
    // The lambda runs once, on the first call, and static initialisation is thread-safe in C++. A
    // failure message is cached as well, so later calls return the same text without retrying.
    static const std::variant<EGLDisplay, std::string> display = []() -> std::variant<EGLDisplay, std::string> {
        if (!epoxy_has_egl()) return std::string("no EGL library");
        // Passing EGL_NO_DISPLAY queries client extensions, meaning EGL itself, before any display
        // exists.
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
            return std::string("EGL has no surfaceless platform");
        EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) return std::string("no surfaceless EGL display");
        EGLint major = 0, minor = 0;
        if (!eglInitialize(d, &major, &minor)) return std::string("EGL initialisation failed");
        return d;
    }();
    return display;
}

}  // namespace

std::variant<std::unique_ptr<HeadlessContext>, std::string> HeadlessContext::create() {
    auto found = surfaceless_display();
    if (auto* error = std::get_if<std::string>(&found)) return *error;
    EGLDisplay display = std::get<EGLDisplay>(found);
    // The object takes the display before any further check, so every early return below destroys
    // it through ~HeadlessContext. That destructor also releases any context already stored.
    std::unique_ptr<HeadlessContext> made(new HeadlessContext);
    made->display_ = display;
    if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") ||
        !epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context"))
        return std::string("EGL lacks configless or surfaceless contexts");
    if (!eglBindAPI(EGL_OPENGL_API)) return std::string("EGL has no desktop OpenGL");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // EGL_NO_CONFIG_KHR means no framebuffer config is chosen; the context is only ever made
    // current without surfaces.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return std::string("no OpenGL 4.5 core context");
    made->context_ = context;
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
        return std::string("cannot make the context current");
    GLint gl_major = 0, gl_minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major);
    glGetIntegerv(GL_MINOR_VERSION, &gl_minor);
    // The version is encoded as major*10+minor: 4.6 gives 46 and passes, and 3.3 gives 33 and
    // fails. The check uses the driver's own report, not the requested version.
    if (gl_major * 10 + gl_minor < 45)
        return "OpenGL " + std::to_string(gl_major) + "." + std::to_string(gl_minor) + " is below 4.5";
    return made;
}

// Unbinds the context from this thread first, then destroys it. The shared display stays
// initialised for the process, and a null display means there is nothing to release.
HeadlessContext::~HeadlessContext() {
    auto display = static_cast<EGLDisplay>(display_);
    if (!display) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_) eglDestroyContext(display, static_cast<EGLContext>(context_));
}

std::string HeadlessContext::renderer() const {
    // Needs this context current on the calling thread. Returns an empty string when GL returns
    // null.
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return text ? text : "";
}

}  // namespace kest::gl
