/*
 * Turns loaded asset data into GL objects for the client: shader sources into linked programs, an
 * RGBA image into an sRGB texture with its GUI view, layer images into the voxel texture array,
 * and compute source into a program. Each method passes a builder's error text through unchanged
 * and otherwise returns the result in a shared handle.
 */
#include "render/gl_client_sink.hpp"

#include <vector>

namespace kest {
std::variant<std::shared_ptr<const Shader>, std::string> GlClientSink::create_shader(const ShaderSources& sources) {
    // Pipeline order: vertex, geometry, fragment.
    std::vector<gl::StageSource> stages;
    // The sources arrive as text, so unlike load_shader_program nothing is read from disk, and the
    // stages are pushed directly in pipeline order, with geometry only when present.
    stages.push_back({gl::Stage::Vertex, sources.vertex.path, sources.vertex.text});
    if (sources.geometry) stages.push_back({gl::Stage::Geometry, sources.geometry->path, sources.geometry->text});
    stages.push_back({gl::Stage::Fragment, sources.fragment.path, sources.fragment.text});
    auto built = gl::Program::build(stages, sources.identifier.identifier());
    if (auto* error = std::get_if<std::string>(&built)) return std::move(*error);
    return std::make_shared<const Shader>(Shader{sources.identifier, std::get<gl::Program>(std::move(built))});
}

std::variant<std::shared_ptr<const GpuTexture>, std::string> GlClientSink::create_texture(const RgbaImage& image) {
    auto texture = create_srgb_texture(image);
    if (auto* error = std::get_if<std::string>(&texture)) return std::move(*error);
    // The view is made from the texture before the texture is moved into the handle; a failure of
    // either step returns only that step's error text.
    auto view = create_gui_view(std::get<gl::Texture>(texture));
    if (auto* error = std::get_if<std::string>(&view)) return std::move(*error);
    return std::make_shared<const GpuTexture>(
        GpuTexture{std::get<gl::Texture>(std::move(texture)), std::get<gl::Texture>(std::move(view))});
}

GuiTexture GlClientSink::register_gui_texture(const Texture& texture) {
    const std::uint64_t id = texture.image ? texture.image->gui_view.id() : 0;
    return {id, static_cast<float>(texture.width), static_cast<float>(texture.height)};
}

std::variant<std::shared_ptr<const VoxelTextureArrayGpu>, std::string> GlClientSink::create_voxel_textures(
    std::span<const RgbaImage> layers, std::span<const VoxelAnimation> animations) {
    auto array = VoxelTextureArray::create(layers, animations);
    if (auto* error = std::get_if<std::string>(&array)) return std::move(*error);
    return std::make_shared<const GlVoxelTextures>(std::get<VoxelTextureArray>(std::move(array)));
}

std::variant<std::shared_ptr<const gl::Program>, std::string> GlClientSink::create_compute_program(
    const std::string& path, const std::string& source) {
    const gl::StageSource stage{gl::Stage::Compute, path, source};
    // The path goes to build where create_shader passes the shader identifier, and a build error
    // comes back without the wrapping that load_compute_program adds.
    auto built = gl::Program::build(std::span(&stage, 1), path);
    if (auto* error = std::get_if<std::string>(&built)) return std::move(*error);
    return std::make_shared<const gl::Program>(std::get<gl::Program>(std::move(built)));
}

}  // namespace kest
