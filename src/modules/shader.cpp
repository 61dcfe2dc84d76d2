/*
 * Builds the script module `shader`, which creates shader-program builders from a vertex path and
 * a fragment path. A second native adds or replaces a geometry stage on a builder. Loaded programs
 * reach scripts as Shader handles. The table is built once and shared by later calls.
 */
#include "modules/shader.hpp"

#include <string>

namespace kest::modules {

namespace {

ShaderBuilder builder_new(std::string identifier, std::string vertex_path, std::string fragment_path) {
    return ShaderBuilder::create(identifier, vertex_path, fragment_path);
}
ShaderBuilder with_geometry(ShaderBuilder b, std::string geometry_path) {
    // The builder parameter is consumed by the rvalue overload of with_geometry. The script
    // receives the result as a new builder value.
    return std::move(b).with_geometry(geometry_path);
}

}  // namespace

const ModuleTable& shader_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("shader", "/// Entity");
        m.type<ShaderHandle>();
        m.type<ShaderBuilder>();
        m.fn<&builder_new>("ShaderBuilder", {"identifier", "vertex_path", "fragment_path"},
                           "/// A new shader program for `mod_data:add`, without a geometry stage. Paths are stored as\n"
                           "/// \"./mods/\" followed by the text; the loader refuses a path that is absolute, contains\n"
                           "/// \"..\" or leads outside ./mods.\n/// # index:1");
        m.fn<&with_geometry>("with_geometry", {"builder", "geometry_path"},
                             "/// A copy of the builder with a geometry stage, replacing an earlier one.\n/// # index:2");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
