/*
 * Reads the stage files a `ShaderBuilder` names as UTF-8 text into `ShaderSources`, and formats
 * the error texts for failed reads and failed builds. `read_shader_sources` reads the stages in
 * order through `read_stage`, which uses `read_text_file`: a size-capped read followed by a UTF-8
 * check.
 */
#include "assets/shader.hpp"

#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace kest {
namespace {

// Index 0 text, index 1 error.
using TextOrError = std::variant<std::string, std::string>;

// Fills `out` and returns nothing on success. On failure it returns the full error text with the
// stage name and path in front, and `out` is left untouched.
std::optional<std::string> read_stage(const char* what, const std::string& path, ShaderStageSource& out) {
    auto read = read_text_file(path, kMaxShaderFileBytes);
    if (read.index() == 1)
        return std::string(what) + " file '" + path + "' loading had error: '" + std::get<1>(read) + "'.";
    out.path = path;
    out.text = std::move(std::get<0>(read));
    return std::nullopt;
}

}  // namespace

TextOrError read_text_file(const std::string& path, std::size_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    // Both alternatives are `std::string`, so building the variant by type would be ambiguous;
    // `in_place_index` picks the error slot. The reader's own error text passes through unchanged.
    if (auto* error = std::get_if<std::string>(&bytes)) return TextOrError(std::in_place_index<1>, std::move(*error));
    const auto& data = std::get<std::vector<std::uint8_t>>(bytes);
    if (!is_valid_utf8(data))
        return TextOrError(std::in_place_index<1>, "stream did not contain valid UTF-8");
    return TextOrError(std::in_place_index<0>, data.begin(), data.end());
}

std::variant<ShaderSources, std::string> read_shader_sources(const ShaderBuilder& builder) {
    ShaderSources out;
    out.identifier = builder.identifier;
    if (auto error = read_stage("Vertex", builder.vertex_path, out.vertex)) return std::move(*error);
    if (auto error = read_stage("Fragment", builder.fragment_path, out.fragment)) return std::move(*error);
    if (builder.geometry_path) {
        // The slot is created before the read so that `read_stage` can fill it; on failure the
        // whole `out` is dropped anyway.
        out.geometry.emplace();
        if (auto error = read_stage("Geometry", *builder.geometry_path, *out.geometry)) return std::move(*error);
    }
    return out;
}

std::string shader_build_error(const ShaderIdentifier& identifier, std::string_view gl_error) {
    return "Shader '" + identifier.identifier() + "' loading had error: '" + std::string(gl_error) + "'.";
}

}  // namespace kest
