#pragma once
// Models imported from binary glTF files, on the CPU: the node tree, each primitive as a vertex and
// an index list, the materials with their base-colour images, and the node animations as key-frame
// tracks. Nothing here needs a GL context; the client asset store makes the GPU buffers and textures
// from this data, and drawing takes the posed meshes (model_animation.hpp).
//
// Animation moves whole nodes: there is no vertex skinning, a mesh follows the node that carries it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "assets/identifier.hpp"
#include "util/image.hpp"

namespace kest {

inline constexpr std::string_view kUnknownNode = "Unknown Node";
inline constexpr std::string_view kUnknownMesh = "Unknown Mesh";
inline constexpr std::string_view kDefaultMaterial = "Default Material";
inline constexpr std::string_view kUnknownAnimation = "Unknown Animation";
// The text says ".gltf" although only ".glb" files are accepted; mods and players know it as it is.
inline constexpr std::string_view kUnrecognizedModelFormat = "Unrecognized file format. '.gltf' is supported.";

// The vertex every model shader receives: attributes "position", "normal" and "uv".
struct ModelVertex {
    glm::vec3 position{0.0f};
    glm::vec3 normal{0.0f};
    glm::vec2 uv{0.0f};  // texture-coordinate set 0 with v replaced by 1 - v
    friend bool operator==(const ModelVertex&, const ModelVertex&) = default;
};
static_assert(sizeof(ModelVertex) == 32);

// The glTF primitive modes; the values are those of the OpenGL primitives of the same names.
enum class ModelPrimitiveMode : std::uint8_t {
    Points = 0,
    Lines = 1,
    LineLoop = 2,
    LineStrip = 3,
    Triangles = 4,
    TriangleStrip = 5,
    TriangleFan = 6,
};

// One primitive of a glTF mesh.
struct ModelMesh {
    std::string name;  // the glTF mesh's name, or "Unknown Mesh"
    std::vector<ModelVertex> vertices;
    std::vector<std::uint32_t> indices;  // every one < vertices.size()
    ModelPrimitiveMode mode = ModelPrimitiveMode::Triangles;
    std::uint32_t material = 0;  // < Model::materials.size()
};

// One node.
struct ModelObject {
    std::string name;           // the node's name, or "Unknown Node"
    std::uint32_t name_id = 0;  // position of `name` in Model::node_names
    std::vector<ModelObject> children;
    // Index into Model::meshes; absent when the node has no mesh. Nodes that share a glTF mesh
    // share the entry, so its data is converted and uploaded once.
    std::optional<std::uint32_t> mesh;
    // Local transform, column-major: the node's matrix, or translation x rotation x scale.
    glm::mat4 transform{1.0f};
};

// A material as the file gives it. The client asset store turns it into the drawable material
// (shader "Standard:Kestrunia", albedo as a GPU texture).
struct ImportedMaterial {
    std::string name;             // or "Default Material"
    glm::vec4 tint{1.0f};         // base-colour factor
    std::optional<std::uint32_t> albedo;  // base-colour texture: index into Model::textures
    bool double_sided = false;
    friend bool operator==(const ImportedMaterial&, const ImportedMaterial&) = default;
};

enum class ModelAnimationInterpolation : std::uint8_t { Linear, Step, CubicSpline };

template <class Value>
struct ModelAnimationTrack {
    std::vector<float> times;   // seconds; never empty, finite and non-decreasing
    std::vector<Value> values;  // one per key; three per key for CubicSpline (in-tangent, value, out-tangent)
    ModelAnimationInterpolation interpolation = ModelAnimationInterpolation::Linear;

    // The value at time t. The first key strictly after t and the one before it are interpolated;
    // a time before the first key or at/after the last key gives the first key's value: time is
    // neither wrapped nor clamped, looping is the caller's business.
    Value sample(float t) const;
};
using Vec3Track = ModelAnimationTrack<glm::vec3>;
using RotationTrack = ModelAnimationTrack<glm::vec4>;  // quaternions stored as (x, y, z, w)

// Everything one animation does to the nodes of one name.
struct ModelAnimationChannel {
    std::string node;           // target node's name, or "Unknown Node"
    std::uint32_t node_id = 0;  // position of `node` in Model::node_names
    std::optional<Vec3Track> translation;
    std::optional<RotationTrack> rotation;
    std::optional<Vec3Track> scale;
};

// One channel sampled at one time: a component is present exactly when the channel has its track.
struct AnimationSample {
    std::uint32_t node_id = 0;
    std::optional<glm::vec3> translation;
    std::optional<glm::vec4> rotation;  // (x, y, z, w)
    std::optional<glm::vec3> scale;
};

struct ModelAnimation {
    std::string name;  // or "Unknown Animation"
    std::vector<ModelAnimationChannel> channels;  // at most one per node name

    // One sample per channel, in channel order; `out` is cleared first and reused.
    void get_skeleton(float time, std::vector<AnimationSample>& out) const;
    std::vector<AnimationSample> get_skeleton(float time) const;
};

struct Model {
    ModelIdentifier identifier;
    // Root nodes of every scene, scenes in file order, each scene's roots in its order.
    std::vector<ModelObject> objects;
    // Converted glTF meshes, each the list of its primitives, in the order nodes first use them.
    std::vector<std::vector<ModelMesh>> meshes;
    // One per material of the file in file order; a "Default Material" is appended when some
    // primitive names none.
    std::vector<ImportedMaterial> materials;
    // One image per distinct glTF texture used as a base colour: 8-bit RGBA, bottom row first (the
    // order GL uploads rows in; with the flipped v the texture shows as authored).
    std::vector<RgbaImage> textures;
    std::vector<ModelAnimation> animations;
    // Every distinct node name of the tree and of the animation channels; skeletons refer to these.
    std::vector<std::string> node_names;

    // The first animation of that exact name.
    std::optional<std::size_t> find_animation(std::string_view name) const;
};

// Bounds for untrusted files: every size is checked before anything of that size is allocated.
struct ModelImportLimits {
    std::size_t max_file_bytes = std::size_t{64} << 20;
    std::size_t max_json_bytes = std::size_t{16} << 20;
    std::size_t max_json_depth = 64;
    std::size_t max_json_values = std::size_t{1} << 18;
    std::size_t max_buffer_bytes = std::size_t{128} << 20;  // all buffers together
    std::uint32_t max_image_edge = 8192;
    std::size_t max_image_pixels = std::size_t{32} << 20;  // all decoded images together
    std::size_t max_objects = 65536;                       // nodes in the converted trees
    std::size_t max_node_depth = 128;
    std::size_t max_vertices = std::size_t{4} << 20;  // all primitives together
    std::size_t max_indices = std::size_t{16} << 20;
    std::size_t max_animation_keys = std::size_t{1} << 20;  // all tracks together
    // Accessor elements read, all reads together: one accessor may be named by many primitives or
    // samplers, and each naming reads it again.
    std::size_t max_accessor_reads = std::size_t{1} << 25;
};

// True when the path ends with ".glb" in any letter case.
bool is_glb_path(std::string_view path);

// The model in a binary glTF file's bytes, or a text that says what is wrong with them.
std::variant<Model, std::string> import_glb(const ModelIdentifier& identifier, std::span<const std::uint8_t> bytes,
                                            const ModelImportLimits& limits = {});

// The model at `path`: "Unrecognized file format. '.gltf' is supported." unless the path ends with
// ".glb"; otherwise the file is size-checked, read and imported, and an error text names the path.
std::variant<Model, std::string> load_model(const ModelIdentifier& identifier, const std::string& path,
                                            const ModelImportLimits& limits = {});

// translation x rotation x scale, the rotation a quaternion stored as (x, y, z, w).
glm::mat4 trs_matrix(const glm::vec3& translation, const glm::vec4& rotation, const glm::vec3& scale);

}  // namespace kest
