/*
 * Builds the script module "model" once and hands the same table out on every later call. It
 * registers the script types for model builders, animation blends, materials, colours and loaded
 * models, plus free functions that create those values, look a model up in the client's resources,
 * read a voxel render's tint and rotation, and draw. The five drawing functions, four of them
 * registered under the one name draw with different parameter lists, differ only in which
 * arguments they take. Each fills missing animations and overrides with empty lists and a missing
 * tint with white, then calls record, which appends one command to the current frame's model draw
 * list. Animation and override arrays are converted leniently through ElementsOf, so wrong-typed
 * elements drop out instead of failing the call.
 */
#include "modules/model.hpp"

#include <string>

#include "assets/model.hpp"
#include "client_resources.hpp"
#include "modules/client_handles.hpp"
#include "render/model_renderer.hpp"
#include "modules/math.hpp"
#include "modules/script_values.hpp"
#include "modules/shader.hpp"
#include "modules/texture.hpp"

namespace kest::modules {

// The elements of a script array that are values of T, in order; elements of any other kind are
// skipped without error (animation and override lists).
template <class T>
struct ElementsOf {
    // Copies of the matching elements, in array order; empty when the array holds no value of T.
    std::vector<T> values;
};

// Script conversion for ElementsOf, used as the parameter type of the animation and override
// arguments of the draw functions.
template <class T>
struct Conv<ElementsOf<T>> {
    // Describes the parameter as an array whose element type is Any, so a type check on the
    // argument accepts arrays of mixed elements.
    static const TypeDesc& desc() {
        static const TypeDesc any{Kind::Any};
        static const TypeDesc d{Kind::Array, nullptr, &any};
        return d;
    }
    // Walks keys 1 to the raw length without metamethods and keeps each element that to_custom
    // recognises as T: the array {blendA, 5, blendB} yields two blends, and an array with no
    // blends yields an empty list.
    static ElementsOf<T> get(lua_State* L, int i) {
        // Made absolute because lua_rawgeti pushes onto the stack, which would shift a negative
        // index.
        i = lua_absindex(L, i);
        ElementsOf<T> out;
        const lua_Unsigned n = lua_rawlen(L, i);
        for (lua_Unsigned k = 1; k <= n; ++k) {
            lua_rawgeti(L, i, static_cast<lua_Integer>(k));
            if (const T* v = to_custom<T>(L, -1)) out.values.push_back(*v);
            lua_pop(L, 1);
        }
        return out;
    }
};

namespace {

ModelBuilder builder_new(std::string identifier, std::string model_path) {
    return ModelBuilder::create(identifier, model_path);
}
// Numbers become 32-bit floats (out-of-range ones infinities, never an undefined conversion).
AnimationBlend blend_new(std::string animation, double progress, double priority) {
    return {std::move(animation), math::to_f32(progress), math::to_f32(priority)};
}
// Returns nil to scripts both when the client has no resources yet and when the lookup finds no
// model of that identifier; the read borrow is held during the lookup.
std::optional<ModelHandle> get_model(const ClientStateHandle& client_state, std::string identifier) {
    const auto client = client_state.read();
    if (!client->resources) return std::nullopt;
    if (auto model = client->resources->get_model(ModelIdentifier(std::move(identifier)))) return model;
    return std::nullopt;
}

// Records the draw into the frame's list while the client state is read-borrowed, as every draw
// is: a draw during a change borrow fails like any conflicting access.
void record(const ModelHandle& model, const math::Matrix4& matrix, std::vector<AnimationBlend> blends,
            std::vector<ModelMaterial> overrides, Rgba tint, const FrameTarget& frame,
            const ClientStateHandle& client_state) {
    // The frame is resolved before the client state is borrowed.
    const RenderFrame& target = frame.frame_or_throw();
    const auto client = client_state.read();
    // A null model handle or a frame without a model draw list records nothing and reports no
    // error.
    if (!model || !target.model_draws) return;
    // Blends and overrides are moved into the command, and the tint's four components become a
    // glm::vec4 in r, g, b, a order.
    target.model_draws->commands.push_back({model, matrix.to_glm(), std::move(blends), std::move(overrides),
                                            glm::vec4(tint[0], tint[1], tint[2], tint[3])});
}

// Tint for every variant without a tint parameter; as the tint multiplies each material's tint,
// white leaves the colours unchanged.
constexpr Rgba kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// Full form; the other four draws below are this with empty lists or a white tint filled in.
void draw_full(ModelHandle model, const math::Matrix4& matrix, ElementsOf<AnimationBlend> animations,
               ElementsOf<ModelMaterial> overrides, const FrameTarget& frame, const ClientStateHandle& client_state) {
    record(model, matrix, std::move(animations.values), std::move(overrides.values), kWhite, frame, client_state);
}
void draw_anim(ModelHandle model, const math::Matrix4& matrix, ElementsOf<AnimationBlend> animations,
               const FrameTarget& frame, const ClientStateHandle& client_state) {
    record(model, matrix, std::move(animations.values), {}, kWhite, frame, client_state);
}
void draw_overrides(ModelHandle model, const math::Matrix4& matrix, ElementsOf<ModelMaterial> overrides,
                    const FrameTarget& frame, const ClientStateHandle& client_state) {
    record(model, matrix, {}, std::move(overrides.values), kWhite, frame, client_state);
}
void draw_tinted(ModelHandle model, const math::Matrix4& matrix, Rgba tint, const FrameTarget& frame,
                 const ClientStateHandle& client_state) {
    record(model, matrix, {}, {}, tint, frame, client_state);
}
void draw_plain(ModelHandle model, const math::Matrix4& matrix, const FrameTarget& frame,
                const ClientStateHandle& client_state) {
    record(model, matrix, {}, {}, kWhite, frame, client_state);
}

// Getters exposed as the tint and rotation properties of a FakeRender value.
Rgba fake_tint(FakeRender& render) { return render.tint; }
VoxelRotation fake_rotation(FakeRender& render) { return render.rotation; }
// Each component is only converted to a 32-bit float, so values above 1 or below 0 pass through
// unchanged.
Rgba tint(double r, double g, double b, double a) {
    return {math::to_f32(r), math::to_f32(g), math::to_f32(b), math::to_f32(a)};
}
// Any albedo that is not a Texture handle means no albedo image.
ModelMaterial material_new(std::string name, Rgba tint, AnyValue albedo, ShaderHandle shader, bool double_sided) {
    ModelMaterial m;
    m.name = std::move(name);
    m.tint = tint;
    // The albedo is read from the raw script value at its stack slot; a null TextureHandle counts
    // as no texture, so m.albedo keeps its default.
    if (const TextureHandle* texture = to_custom<TextureHandle>(albedo.L, albedo.index); texture && *texture)
        m.albedo = (*texture)->image;
    m.shader = std::move(shader);
    m.double_sided = double_sided;
    return m;
}

}  // namespace

const ModuleTable& model_module() {
    // Built on the first call only; a function-local static is initialised once even with
    // concurrent callers.
    static const ModuleTable table = [] {
        ModuleBuilder m("model", "/// Model");
        m.type<ModelBuilder>();
        m.type<AnimationBlend>();
        m.type<ModelMaterial>();
        m.type<Rgba>();
        m.type<ModelHandle>();

        m.fn<&builder_new>("ModelBuilder", {"identifier", "model_path"},
                           "/// A new model (a binary glTF file) for `mod_data:add`. The path is stored as \"./mods/\"\n"
                           "/// followed by the text; the loader refuses a path that is absolute, contains \"..\" or\n"
                           "/// leads outside ./mods.\n/// # index:1");
        m.fn<&get_model>("get_model", {"client_state", "identifier"},
                         "/// The loaded model of that identifier, or nil when no mod registered one.\n/// # index:3");
        // The first of four registrations under the name draw, each with its own parameter list.
        m.fn<&draw_full>("draw", {"model", "matrix", "animations", "overrides", "frame", "client_state"},
                         "/// Draws the model into the frame, placed by `matrix`, posed by the blended\n"
                         "/// `AnimationBlend`s of `animations` and with the `ModelMaterial`s of `overrides` replacing\n"
                         "/// its materials of the same name (the first of a name wins). Other elements are skipped.\n"
                         "/// # index:1");
        m.fn<&draw_anim>("draw_anim", {"model", "matrix", "animations", "frame", "client_state"},
                         "/// Draws the model posed by the blended `AnimationBlend`s of `animations`.\n/// # index:1");
        m.fn<&blend_new>("AnimationBlend", {"animation", "progress", "priority"},
                         "/// One animation layer: the model's animation of that name at `progress` seconds, blended\n"
                         "/// with the weight `priority`.");
        m.fn<&draw_overrides>("draw", {"model", "matrix", "overrides", "frame", "client_state"},
                              "/// Draws the model in its own pose with the material overrides.\n/// # index:1");
        m.fn<&draw_tinted>("draw", {"model", "matrix", "tint", "frame", "client_state"},
                           "/// Draws the model in its own pose, every material's tint times `tint`.\n/// # index:1");
        m.fn<&draw_plain>("draw", {"model", "matrix", "frame", "client_state"},
                          "/// Draws the model in its own pose.\n/// # index:1");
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
