#include "modules/model.hpp"

#include <string>

#include "modules/client_handles.hpp"
#include "modules/math.hpp"
#include "modules/script_values.hpp"
#include "modules/shader.hpp"
#include "modules/texture.hpp"

namespace kest::modules {

namespace {

ModelBuilder builder_new(std::string identifier, std::string model_path) {
    return ModelBuilder::create(identifier, model_path);
}
// Numbers become 32-bit floats (out-of-range ones infinities, never an undefined conversion).
AnimationBlend blend_new(std::string animation, double progress, double priority) {
    return {std::move(animation), math::to_f32(progress), math::to_f32(priority)};
}
Rgba fake_tint(FakeRender& render) { return render.tint; }
VoxelRotation fake_rotation(FakeRender& render) { return render.rotation; }
Rgba tint(double r, double g, double b, double a) {
    return {math::to_f32(r), math::to_f32(g), math::to_f32(b), math::to_f32(a)};
}
// Any albedo that is not a Texture handle means no albedo image.
ModelMaterial material_new(std::string name, Rgba tint, AnyValue albedo, ShaderHandle shader, bool double_sided) {
    ModelMaterial m;
    m.name = std::move(name);
    m.tint = tint;
    if (const TextureHandle* texture = to_custom<TextureHandle>(albedo.L, albedo.index); texture && *texture)
        m.albedo = (*texture)->image;
    m.shader = std::move(shader);
    m.double_sided = double_sided;
    return m;
}

}  // namespace

const ModuleTable& model_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("model", "/// Model");
        m.type<ModelBuilder>();
        m.type<AnimationBlend>();
        m.type<ModelMaterial>();
        m.type<Rgba>();

        m.fn<&builder_new>("ModelBuilder", {"identifier", "model_path"},
                           "/// A new model (a binary glTF file) for `mod_data:add`. The path is stored as \"./mods/\"\n"
                           "/// followed by the text; the loader refuses a path that is absolute, contains \"..\" or\n"
                           "/// leads outside ./mods.\n/// # index:1");
        m.fn<&blend_new>("AnimationBlend", {"animation", "progress", "priority"},
                         "/// One animation layer: the model's animation of that name at `progress` seconds, blended\n"
                         "/// with the weight `priority`.");
        m.fn<&fake_tint>("get$tint", {"render"}, "/// The tint of the voxel being drawn.\n/// # index:2");
        m.fn<&fake_rotation>("get$rotation", {"render"}, "/// The rotation of the voxel being drawn.\n/// # index:3");
        m.fn<&tint>("tint", {"r", "g", "b", "a"},
                    "/// The colour (r, g, b, a), each a 32-bit float, not clamped.\n/// # index:4");
        m.fn<&material_new>("ModelMaterial", {"name", "tint", "albedo", "shader", "double_sided"},
                            "/// A material override: replaces the model's material of that name for one draw. An\n"
                            "/// albedo that is not a Texture gives no albedo image.");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
