#pragma once
// An OpenGL 4.5 core context without a window or display server (EGL on Mesa's surfaceless
// platform), current on the creating thread. For tests and benchmarks, which render into their
// own framebuffers and read the pixels back.
//
//   auto made = gl::HeadlessContext::create();
//   if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
#include <memory>
#include <string>
#include <variant>

namespace kest::gl {

class HeadlessContext {
public:
    // The context, made current; or why none could be made (no EGL, no surfaceless platform, no
    // 4.5 core profile).
    static std::variant<std::unique_ptr<HeadlessContext>, std::string> create();
    ~HeadlessContext();
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;

    // GL_RENDERER, for reports.
    std::string renderer() const;

private:
    HeadlessContext() = default;
    void* display_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace kest::gl
