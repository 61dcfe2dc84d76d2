#pragma once
// Linked GPU programs whose uniforms are set by name. After linking, the program lists its active
// uniforms (name, GL type, location) once; every setter looks the name up there and checks the
// value's type against it:
//   - a name the program does not use (never declared, or optimised away) is ignored: false;
//   - a value of the wrong type is refused and printed once per uniform, then refused quietly.
// Samplers and images get a unit of their own at link time, so binding a texture is one call and
// two draws of different programs never fight over units.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/glm.hpp>

#include "gl/buffer.hpp"
#include "gl/gl.hpp"
#include "gl/texture.hpp"

namespace kest::gl {

enum class Stage { Vertex, Geometry, Fragment, Compute };
const char* stage_name(Stage stage);  // "vertex", "geometry", "fragment", "compute"

struct StageSource {
    Stage stage = Stage::Vertex;
    std::string file;  // where the text came from, for messages
    std::string text;
};

// GLSL's name for a GL type: "vec3", "sampler2DMS", "uimage3D"; hex for others.
std::string glsl_type_name(GLenum type);

struct UniformInfo {
    std::string name;  // arrays without their "[0]"
    GLenum type = 0;
    GLint location = -1;
    GLint array_size = 1;
    GLint unit = -1;  // texture unit of a sampler, image unit of an image
    mutable bool mismatch_reported = false;
};

// One member of a uniform block as the program lays it out (or as the caller expects it).
struct BlockMember {
    std::string name;  // arrays without their "[0]"
    GLenum type = 0;
    std::uint32_t array_size = 1;
    std::uint32_t offset = 0;
    std::uint32_t array_stride = 0;
    friend bool operator==(const BlockMember&, const BlockMember&) = default;
};

struct BlockLayout {
    std::string name;
    std::uint32_t size = 0;  // bytes
    std::vector<BlockMember> members;
};

class Program {
public:
    Program() = default;
    // Compiles each stage and links them. The error names the failing stage and its file and
    // carries the driver's log:
    //   "fragment stage './mods/kestrunia/assets/shaders/sky.frag' failed to compile: 0:3(1): error: ..."
    //   "linking 'sky.vert', 'sky.frag' failed: error: ..."
    // `label` names the program in later messages (a wrong uniform type).
    static std::variant<Program, std::string> build(std::span<const StageSource> stages, std::string label);

    GLuint id() const { return object_.id(); }
    explicit operator bool() const { return static_cast<bool>(object_); }
    const std::string& label() const { return label_; }
    const std::vector<UniformInfo>& uniforms() const { return uniforms_; }
    const UniformInfo* uniform(std::string_view name) const;

    bool set(std::string_view name, float v) const;
    bool set(std::string_view name, glm::vec2 v) const;
    bool set(std::string_view name, glm::vec3 v) const;
    bool set(std::string_view name, glm::vec4 v) const;
    bool set(std::string_view name, std::int32_t v) const;
    bool set(std::string_view name, glm::ivec3 v) const;
    bool set(std::string_view name, std::uint32_t v) const;
    bool set(std::string_view name, const glm::mat4& v) const;
    bool set(std::string_view name, bool v) const;

    // Binds the texture (with the sampler, or the texture's own sampling state without one) to the
    // sampler uniform's unit. The sampler type must fit the texture: sampler2D for a 2D texture,
    // sampler2DArray, sampler3D / usampler3D, sampler2DMS for a multisampled one, integer samplers
    // only for integer formats.
    bool set_texture(std::string_view name, const Texture& texture, const Sampler* sampler = nullptr) const;
    // Binds level `level` of the texture, every layer, as an image with `access`
    // (GL_READ_ONLY, GL_WRITE_ONLY, GL_READ_WRITE) in the texture's own format.
    bool set_image(std::string_view name, const Texture& texture, GLenum access, std::uint32_t level = 0) const;

    // The layout of a uniform block as the driver reports it; nothing when the program has no
    // active block of that name.
    std::optional<BlockLayout> block_layout(std::string_view name) const;
    // Nothing when the program's block has exactly the expected size and members (name, type,
    // array size, offset, stride; extra members in the program count as a difference); else what
    // differs, first difference only.
    std::optional<std::string> check_block_layout(const BlockLayout& expected) const;
    // Binds `buffer` as the block's data at uniform buffer binding `binding`. False when the
    // program has no such block.
    bool bind_uniform_block(std::string_view name, const Buffer& buffer, GLuint binding) const;
    // Binds `bytes` bytes of `buffer` from `offset` as the data of the shader storage block `name`
    // at storage binding `binding`. False when the program has no such block.
    bool bind_storage_block(std::string_view name, const Buffer& buffer, GLuint binding, std::size_t offset,
                            std::size_t bytes) const;

    // The location of a fragment output / vertex input, or nothing when the program has no
    // active one of that name.
    std::optional<GLint> output_location(std::string_view name) const;
    std::optional<GLint> input_location(std::string_view name) const;

    void use() const;
    // Compute programs: use and dispatch (the caller places the memory barriers it needs).
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;

private:
    const UniformInfo* typed(std::string_view name, GLenum type) const;
    bool report_mismatch(const UniformInfo& u, std::string_view given) const;

    Object<destroy_program> object_;
    std::string label_;
    std::vector<UniformInfo> uniforms_;
};

}  // namespace kest::gl
