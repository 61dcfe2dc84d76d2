/*
 * Puts imported models on the GPU and draws them into the G-buffer. GpuModel::create uploads a
 * model's meshes and textures once; the renderer caches that result per model, keyed by its
 * address. For each draw it resolves materials and animation layers into reused scratch vectors,
 * then poses the model and issues one indexed draw per posed mesh. The list form replays the
 * recorded commands in order and empties the list.
 */
#include "render/model_renderer.hpp"

#include <cstddef>
#include <iostream>

#include "render/gpu_assets.hpp"

namespace kest {

std::variant<GpuModel, std::string> GpuModel::create(const Model& model) {
    GpuModel gpu;
    gpu.meshes.resize(model.meshes.size());
    // Every source mesh gets a GPU entry, even an empty one with count 0, so gpu.meshes stays
    // parallel to Model::meshes; draw indexes it by the posed mesh's group and primitive.
    for (std::size_t g = 0; g < model.meshes.size(); ++g) {
        for (const ModelMesh& mesh : model.meshes[g]) {
            GpuModelMesh& out = gpu.meshes[g].emplace_back();
            out.mode = static_cast<GLenum>(mesh.mode);  // the enumeration holds GL's values
            if (mesh.vertices.empty() || mesh.indices.empty()) continue;
            auto vertices = gl::Buffer::from(std::span(mesh.vertices));
            // Any failed upload aborts the whole model, and the error names the mesh.
            if (auto* e = std::get_if<std::string>(&vertices)) return "mesh '" + mesh.name + "': " + *e;
            auto indices = gl::Buffer::from(std::span(mesh.indices));
            if (auto* e = std::get_if<std::string>(&indices)) return "mesh '" + mesh.name + "': " + *e;
            out.vertices = std::move(std::get<gl::Buffer>(vertices));
            out.indices = std::move(std::get<gl::Buffer>(indices));
            out.array = gl::VertexArray::create();
            constexpr auto stride = static_cast<GLsizei>(sizeof(ModelVertex));
            out.array.attribute(0, out.vertices, offsetof(ModelVertex, position), stride, 3, GL_FLOAT);
            out.array.attribute(1, out.vertices, offsetof(ModelVertex, normal), stride, 3, GL_FLOAT);
            out.array.attribute(2, out.vertices, offsetof(ModelVertex, uv), stride, 2, GL_FLOAT);
            out.array.indices(out.indices);
            out.count = static_cast<GLsizei>(mesh.indices.size());
        }
    }
    // Any texture that fails to upload also aborts the model, so textures stay index-aligned with
    // the materials' albedo indices.
    for (const RgbaImage& image : model.textures) {
        // The importer keeps images bottom row first already; create_srgb_texture flips a top-first
        // image, so hand it the rows the other way round.
        RgbaImage top_first = image;
        // A row is width times four values (RGBA). Rows y and height-1-y swap: height 4 swaps 0↔3
        // and 1↔2, and the middle row of an odd height stays put.
        const std::size_t row = std::size_t{image.width} * 4;
        for (std::size_t y = 0; y < image.height / 2; ++y)
            std::swap_ranges(top_first.pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                             top_first.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                             top_first.pixels.begin() + static_cast<std::ptrdiff_t>((image.height - 1 - y) * row));
        auto texture = create_srgb_texture(top_first);
        if (auto* e = std::get_if<std::string>(&texture)) return "texture: " + *e;
        gpu.textures.push_back(std::move(std::get<gl::Texture>(texture)));
    }
    return gpu;
}

// Gives one entry per model material, in order, so a mesh's material index selects its entry in
// out.
void resolve_model_materials(const Model& model, const GpuModel& gpu, std::span<const ModelMaterial> overrides,
                             const ModelAssetAccess& access, std::vector<ModelDrawMaterial>& out) {
    out.clear();
    for (const ImportedMaterial& own : model.materials) {
        const ModelMaterial* replaced = nullptr;
        // A linear search, where the first override with a matching name wins.
        for (const ModelMaterial& o : overrides)
            if (o.name == own.name) {
                replaced = &o;
                break;
            }
        ModelDrawMaterial m;
        if (replaced) {
            m.tint = {replaced->tint[0], replaced->tint[1], replaced->tint[2], replaced->tint[3]};
            // An override does not fall back to the model's own albedo. Without its own albedo, or
            // without an access function, the entry stays null and draws with the blank texture
            // and the standard program.
            if (replaced->shader && access.program) m.program = access.program(*replaced->shader);
            if (replaced->albedo && access.texture) m.albedo = access.texture(*replaced->albedo);
            m.double_sided = replaced->double_sided;
        } else {
            m.tint = own.tint;
            // An albedo index past the uploaded textures is treated like no albedo.
            if (own.albedo && *own.albedo < gpu.textures.size()) m.albedo = &gpu.textures[*own.albedo];
            m.double_sided = own.double_sided;
        }
        out.push_back(m);
    }
}

void model_layers(const Model& model, std::span<const AnimationBlend> blends, std::vector<AnimationLayer>& out) {
    out.clear();
    for (const AnimationBlend& b : blends)
        if (auto index = model.find_animation(b.animation)) out.push_back({*index, b.progress, b.priority});
}

std::variant<ModelRenderer, std::string> ModelRenderer::create() {
    ModelRenderer r;
    r.albedo_sampler_ = gl::Sampler::create({GL_LINEAR, GL_NEAREST_MIPMAP_LINEAR, GL_MIRRORED_REPEAT, 1.0f});
    return r;
}

const GpuModel* ModelRenderer::gpu_model(const std::shared_ptr<const Model>& model) {
    if (!model) return nullptr;
    // try_emplace creates the entry only on first sight. A failed upload leaves gpu empty, so the
    // error is printed once and later calls just return null without retrying.
    auto [it, made] = models_.try_emplace(model.get());
    if (made) {
        it->second.model = model;
        auto gpu = GpuModel::create(*model);
        if (auto* e = std::get_if<std::string>(&gpu))
            std::cerr << "Model '" << model->identifier << "' could not be put on the GPU: " << *e << "\n";
        else
            it->second.gpu = std::move(std::get<GpuModel>(gpu));
    }
    return it->second.gpu ? &*it->second.gpu : nullptr;
}

std::size_t ModelRenderer::release_unused() {
    // A use count of 1 means only this entry still holds the model, so its GPU form can go.
    return std::erase_if(models_, [](const auto& entry) { return entry.second.model.use_count() == 1; });
}

std::size_t ModelRenderer::draw(const std::shared_ptr<const Model>& model, const glm::mat4& matrix,
                                std::span<const AnimationBlend> blends, std::span<const ModelMaterial> overrides,
                                const glm::vec4& tint, const ModelFrameInputs& in) {
    // Nothing draws unless a standard program is given and is valid, because it is the fallback
    // for every material.
    if (!in.standard || !*in.standard) return 0;
    const GpuModel* gpu = gpu_model(model);
    if (!gpu) return 0;
    model_layers(*model, blends, layers_);
    // With no matching layers the skeleton is empty, and the model is posed in its own pose.
    const auto skeleton = layers_.empty() ? std::span<const SkeletonEntry>() : blender_.blend(*model, layers_);
    resolve_model_materials(*model, *gpu, overrides, in.access, materials_);

    std::size_t drawn = 0;
    for (const PosedMesh& posed : poser_.pose(*model, matrix, skeleton)) {
        const GpuModelMesh& mesh = gpu->meshes[posed.group][posed.primitive];
        // Empty primitives and meshes whose material index has no resolved entry are skipped, not
        // counted.
        if (mesh.count == 0 || posed.mesh->material >= materials_.size()) continue;
        const ModelDrawMaterial& material = materials_[posed.mesh->material];
        const gl::Program& program = material.program && *material.program ? *material.program : *in.standard;
        // The blank texture may itself be null, in which case no albedo texture is bound at all.
        const gl::Texture* albedo = material.albedo ? material.albedo : in.blank;

        gl::DrawState state = gl::DrawState::geometry();
        if (material.double_sided) state.cull = gl::Cull::None;
        // State is applied per mesh, since double-sided materials turn culling off only for their
        // own draw.
        state.apply();
        // The material tint and the command tint multiply component by component.
        program.set("tint", material.tint * tint);
        program.set("model", posed.world);
        program.set("view", in.view);
        program.set("projection", in.projection);
        if (albedo) program.set_texture("albedo_texture", *albedo, &albedo_sampler_);
        if (in.lighting_map) program.set_image("lighting_map", *in.lighting_map, GL_READ_WRITE);
        program.set("sun_light", in.sun_light);
        program.set("light_offset", in.light_offset);
        program.use();
        mesh.array.bind();
        // Indices come from the array's bound index buffer as 32-bit unsigned values.
        KEST_GL(glDrawElements(mesh.mode, mesh.count, GL_UNSIGNED_INT, nullptr));
        ++drawn;
    }
    return drawn;
}

std::size_t ModelRenderer::draw(ModelDrawList& list, const ModelFrameInputs& in) {
    std::size_t drawn = 0;
    // Gives the sum of the meshes drawn over all commands; the list is cleared even when a command
    // draws nothing.
    for (const ModelDrawCommand& c : list.commands) drawn += draw(c.model, c.matrix, c.blends, c.overrides, c.tint, in);
    list.commands.clear();
    return drawn;
}

}  // namespace kest
