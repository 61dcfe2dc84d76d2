#pragma once
// Models into the G-buffer. Client scripts do not draw while they run: `draw` records a
// ModelDrawCommand into the frame's ModelDrawList, and the frame draws the list in its geometry
// pass, after the chunks. A script error half-way through a handler thus never leaves GL state
// half-set, and the GL work stays in one place.
//
//   ModelDrawList draws;                           // lives as long as the frame
//   RenderFrame frame{gbuffer.geometry.id(), w, h, &draws};
//   gbuffer.begin_geometry(); ... chunks ...; render handlers get FrameLease(frame)
//   models.draw(draws, inputs);                     // draws and empties the list
//
// Each model's meshes and base-colour textures go to the GPU the first time it is drawn and stay
// there as long as the renderer lives (models are loaded once per run).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <glm/glm.hpp>

#include "assets/asset_builders.hpp"
#include "assets/model.hpp"
#include "assets/model_animation.hpp"
#include "gl/buffer.hpp"
#include "gl/draw.hpp"
#include "gl/program.hpp"
#include "gl/texture.hpp"

namespace kest {

// One primitive on the GPU: attributes "position" (0), "normal" (1), "uv" (2) of ModelVertex.
struct GpuModelMesh {
    gl::VertexArray array;
    gl::Buffer vertices;
    gl::Buffer indices;
    GLsizei count = 0;  // indices
    GLenum mode = GL_TRIANGLES;
};

struct GpuModel {
    std::vector<std::vector<GpuModelMesh>> meshes;  // as Model::meshes; empty primitives have count 0
    std::vector<gl::Texture> textures;               // as Model::textures, sRGB with mipmaps

    static std::variant<GpuModel, std::string> create(const Model& model);
};

// A material as one draw uses it.
struct ModelDrawMaterial {
    glm::vec4 tint{1.0f};
    const gl::Program* program = nullptr;  // null: the standard model program
    const gl::Texture* albedo = nullptr;   // null: the blank texture
    bool double_sided = false;
};

// One recorded draw: the model posed by the blended layers (none: its own pose), the overrides
// replacing its materials of the same name (the first of a name wins), times the tint.
struct ModelDrawCommand {
    std::shared_ptr<const Model> model;
    glm::mat4 matrix{1.0f};
    std::vector<AnimationBlend> blends;
    std::vector<ModelMaterial> overrides;
    glm::vec4 tint{1.0f};
};

struct ModelDrawList {
    std::vector<ModelDrawCommand> commands;
};

// How the renderer reaches the GL objects behind the shared Shader and GpuTexture handles of
// material overrides (the client asset store defines those types). An unset function leaves the
// override's shader or albedo at the standard program or the blank texture.
struct ModelAssetAccess {
    const gl::Program* (*program)(const Shader&) = nullptr;
    const gl::Texture* (*texture)(const GpuTexture&) = nullptr;
};

struct ModelFrameInputs {
    glm::mat4 projection{1.0f};  // the camera's projection
    glm::mat4 view{1.0f};        // R x T(-camera position)
    const gl::Program* standard = nullptr;  // "Standard:Kestrunia": nothing is drawn without it
    const gl::Texture* blank = nullptr;     // "Blank:Kestrunia"
    const gl::Texture* lighting_map = nullptr;  // the light volume's output
    glm::vec3 sun_light{0.0f};
    glm::ivec3 light_offset{0};
    ModelAssetAccess access;
};

// The materials in use for one draw: the model's own, each replaced by the first override of its
// name. Own materials draw with the standard program and their imported albedo.
void resolve_model_materials(const Model& model, const GpuModel& gpu, std::span<const ModelMaterial> overrides,
                             const ModelAssetAccess& access, std::vector<ModelDrawMaterial>& out);

// The animation layers of the blends: names looked up among the model's animations (the first of
// that exact name); a name the model lacks is left out.
void model_layers(const Model& model, std::span<const AnimationBlend> blends, std::vector<AnimationLayer>& out);

class ModelRenderer {
public:
    static std::variant<ModelRenderer, std::string> create();

    // Draws every command in order into the bound G-buffer and empties the list. A model whose
    // upload fails is reported once and not drawn. Gives the number of meshes drawn.
    std::size_t draw(ModelDrawList& list, const ModelFrameInputs& in);

    // One model: each mesh one draw call. Depth less-than with writes, back faces culled unless
    // the material is double-sided, no blending.
    std::size_t draw(const std::shared_ptr<const Model>& model, const glm::mat4& matrix,
                     std::span<const AnimationBlend> blends, std::span<const ModelMaterial> overrides,
                     const glm::vec4& tint, const ModelFrameInputs& in);

    // The GPU form of a model, made on first use; null when it could not be made.
    const GpuModel* gpu_model(const std::shared_ptr<const Model>& model);
    // Frees the GPU forms of models nobody else holds any more (the client assets were replaced,
    // say). Gives how many were freed.
    std::size_t release_unused();

private:
    gl::Sampler albedo_sampler_;
    // Keyed by the model; the entry keeps the model alive so that its address stays unique.
    struct Entry {
        std::shared_ptr<const Model> model;
        std::optional<GpuModel> gpu;
    };
    std::unordered_map<const Model*, Entry> models_;
    AnimationBlender blender_;
    ModelPoser poser_;
    std::vector<AnimationLayer> layers_;
    std::vector<ModelDrawMaterial> materials_;
};

}  // namespace kest
