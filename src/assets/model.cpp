/*
 * Finds model files by extension, reads them within the import limits and hands their bytes to
 * import_glb, prefixing any error with the path. It also looks up animations by name and builds
 * the translation-rotation-scale matrix that node poses use.
 */
#include "assets/model.hpp"

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "util/file_read.hpp"

namespace kest {

bool is_glb_path(std::string_view path) {
    // A path shorter than four characters cannot end in ".glb". For example, "a.GLB" has the tail
    // ".GLB", which folds to ".glb" and passes.
    if (path.size() < 4) return false;
    const std::string_view tail = path.substr(path.size() - 4);
    constexpr std::string_view kExtension = ".glb";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        // Only ASCII capitals are folded, whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExtension[i]) return false;
    }
    return true;
}

std::variant<Model, std::string> load_model(const ModelIdentifier& identifier, const std::string& path,
                                            const ModelImportLimits& limits) {
    // The extension is checked before the file is opened, so a path with another ending costs no
    // read.
    if (!is_glb_path(path)) return std::string(kUnrecognizedModelFormat);
    auto bytes = read_regular_file(path, limits.max_file_bytes);
    if (auto* err = std::get_if<std::string>(&bytes)) return "Model '" + path + "': " + *err;
    auto model = import_glb(identifier, std::get<std::vector<std::uint8_t>>(bytes), limits);
    if (auto* err = std::get_if<std::string>(&model)) return "Model '" + path + "': " + *err;
    return model;
}

std::optional<std::size_t> Model::find_animation(std::string_view name) const {
    for (std::size_t i = 0; i < animations.size(); ++i)
        if (animations[i].name == name) return i;
    return std::nullopt;
}

glm::mat4 trs_matrix(const glm::vec3& translation, const glm::vec4& rotation, const glm::vec3& scale) {
    // glm's quaternion constructor takes w first; the stored order is x, y, z, w.
    const glm::quat q(rotation.w, rotation.x, rotation.y, rotation.z);
    // Applied to a point from right to left: scale first, then rotation, then translation.
    return glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), scale);
}

}  // namespace kest
