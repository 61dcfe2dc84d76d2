#pragma once
// The CPU half of a mod's shader program: the source files that a `ShaderBuilder` names, read in
// full as UTF-8 text. Compiling and linking them is the GPU side's work (the client sink).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "assets/asset_builders.hpp"

namespace kest {

// GLSL files are small; anything past this is no shader source.
inline constexpr std::size_t kMaxShaderFileBytes = std::size_t{1} << 20;

struct ShaderStageSource {
    std::string path;  // as stored, "./mods/..."
    std::string text;
};

struct ShaderSources {
    ShaderIdentifier identifier;
    ShaderStageSource vertex;
    ShaderStageSource fragment;
    std::optional<ShaderStageSource> geometry;
};

// Reads the vertex file, then the fragment file, then the geometry file when there is one. The
// first failure decides the text and later files are not read:
//   "Vertex file '<path>' loading had error: '<error>'."  (likewise "Fragment file", "Geometry file")
// The error is the system's description, "File too large", or "stream did not contain valid UTF-8".
std::variant<ShaderSources, std::string> read_shader_sources(const ShaderBuilder& builder);

// The text of a program that did not compile or link: "Shader '<id>' loading had error: '<text>'."
std::string shader_build_error(const ShaderIdentifier& identifier, std::string_view gl_error);

// One file read whole as UTF-8 text within `max_bytes`: the text, or the error description.
std::variant<std::string, std::string> read_text_file(const std::string& path, std::size_t max_bytes);

}  // namespace kest
