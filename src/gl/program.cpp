/*
 * Compiles and links GL programs, then records their active default-block uniforms so that setters
 * can find each uniform by name and check its GL type before writing. build() gives every sampler
 * uniform the next texture unit and every image uniform the next image unit, in the driver's
 * resource order, and writes that unit into the uniform once. set_texture and set_image later bind
 * to that stored unit. Uniforms are written with glProgramUniform calls, so the program need not
 * be in use. Block helpers read a uniform block's driver layout, compare it with an expected
 * layout, and bind uniform or storage buffers by block name.
 */
#include "gl/program.hpp"

#include <cstdio>
#include <glm/gtc/type_ptr.hpp>

namespace kest::gl {

namespace {

// Maps the stage to the shader type for glCreateShader. The trailing return only covers
// out-of-range enum values.
GLenum gl_stage(Stage stage) {
    switch (stage) {
        case Stage::Vertex: return GL_VERTEX_SHADER;
        case Stage::Geometry: return GL_GEOMETRY_SHADER;
        case Stage::Fragment: return GL_FRAGMENT_SHADER;
        case Stage::Compute: return GL_COMPUTE_SHADER;
    }
    return GL_VERTEX_SHADER;
}

std::string shader_log(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL_INFO_LOG_LENGTH counts the terminating null, so the string is sized to it, and the null
    // plus any trailing newlines are trimmed below. A length of 0 yields an empty log.
    std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

std::string program_log(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

std::string resource_name(GLuint program, GLenum interface, GLuint index, GLint length) {
    // The reported length includes the null, and at least one char is reserved so the buffer is
    // never empty. The string is cut to `written`, which excludes the null. A trailing "[0]" is
    // dropped: "lights[0]" becomes "lights", while "a[0].b" is kept unchanged.
    std::string name(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    GLsizei written = 0;
    glGetProgramResourceName(program, interface, index, static_cast<GLsizei>(name.size()), &written, name.data());
    name.resize(static_cast<std::size_t>(written));
    if (name.size() > 3 && name.ends_with("[0]")) name.resize(name.size() - 3);
    return name;
}

// Sampler types that get a texture unit in build(). A sampler type missing from this list keeps
// unit -1.
bool is_sampler(GLenum type) {
    switch (type) {
        case GL_SAMPLER_2D: case GL_SAMPLER_2D_ARRAY: case GL_SAMPLER_3D: case GL_SAMPLER_2D_MULTISAMPLE:
        case GL_UNSIGNED_INT_SAMPLER_2D: case GL_UNSIGNED_INT_SAMPLER_3D: case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY:
        case GL_INT_SAMPLER_2D: case GL_INT_SAMPLER_3D: case GL_SAMPLER_CUBE:
            return true;
        default: return false;
    }
}

bool is_image(GLenum type) {
    switch (type) {
        case GL_IMAGE_2D: case GL_IMAGE_3D: case GL_IMAGE_2D_ARRAY:
        case GL_UNSIGNED_INT_IMAGE_2D: case GL_UNSIGNED_INT_IMAGE_3D: case GL_UNSIGNED_INT_IMAGE_2D_ARRAY:
        case GL_INT_IMAGE_2D: case GL_INT_IMAGE_3D:
            return true;
        default: return false;
    }
}

// R32ui is the only integer format here, so it alone selects the usampler and uimage variants.
bool integer_format(TextureFormat f) { return f == TextureFormat::R32ui; }

// The sampler type that reads `t`.
GLenum sampler_for(const Texture& t) {
    const bool u = integer_format(t.format());
    switch (t.kind()) {
        case TextureKind::Tex2D: return u ? GL_UNSIGNED_INT_SAMPLER_2D : GL_SAMPLER_2D;
        case TextureKind::Tex2DArray: return u ? GL_UNSIGNED_INT_SAMPLER_2D_ARRAY : GL_SAMPLER_2D_ARRAY;
        case TextureKind::Tex3D: return u ? GL_UNSIGNED_INT_SAMPLER_3D : GL_SAMPLER_3D;
        // Multisampled textures have no integer variant in this mapping; an R32ui multisampled
        // texture still expects sampler2DMS.
        case TextureKind::Tex2DMultisample: return GL_SAMPLER_2D_MULTISAMPLE;
    }
    return GL_SAMPLER_2D;
}

GLenum image_for(const Texture& t) {
    const bool u = integer_format(t.format());
    switch (t.kind()) {
        case TextureKind::Tex2D: return u ? GL_UNSIGNED_INT_IMAGE_2D : GL_IMAGE_2D;
        case TextureKind::Tex2DArray: return u ? GL_UNSIGNED_INT_IMAGE_2D_ARRAY : GL_IMAGE_2D_ARRAY;
        case TextureKind::Tex3D: return u ? GL_UNSIGNED_INT_IMAGE_3D : GL_IMAGE_3D;
        case TextureKind::Tex2DMultisample: return GL_IMAGE_2D_MULTISAMPLE;
    }
    return GL_IMAGE_2D;
}

}  // namespace

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::Vertex: return "vertex";
        case Stage::Geometry: return "geometry";
        case Stage::Fragment: return "fragment";
        case Stage::Compute: return "compute";
    }
    return "?";
}

std::string glsl_type_name(GLenum type) {
    switch (type) {
        case GL_FLOAT: return "float";
        case GL_FLOAT_VEC2: return "vec2";
        case GL_FLOAT_VEC3: return "vec3";
        case GL_FLOAT_VEC4: return "vec4";
        case GL_INT: return "int";
        case GL_INT_VEC2: return "ivec2";
        case GL_INT_VEC3: return "ivec3";
        case GL_INT_VEC4: return "ivec4";
        case GL_UNSIGNED_INT: return "uint";
        case GL_UNSIGNED_INT_VEC3: return "uvec3";
        case GL_BOOL: return "bool";
        case GL_FLOAT_MAT3: return "mat3";
        case GL_FLOAT_MAT4: return "mat4";
        case GL_SAMPLER_2D: return "sampler2D";
        case GL_SAMPLER_2D_ARRAY: return "sampler2DArray";
        case GL_SAMPLER_3D: return "sampler3D";
        case GL_SAMPLER_2D_MULTISAMPLE: return "sampler2DMS";
        case GL_SAMPLER_CUBE: return "samplerCube";
        case GL_UNSIGNED_INT_SAMPLER_2D: return "usampler2D";
        case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY: return "usampler2DArray";
        case GL_UNSIGNED_INT_SAMPLER_3D: return "usampler3D";
        case GL_INT_SAMPLER_2D: return "isampler2D";
        case GL_INT_SAMPLER_3D: return "isampler3D";
        case GL_IMAGE_2D: return "image2D";
        case GL_IMAGE_3D: return "image3D";
        case GL_IMAGE_2D_ARRAY: return "image2DArray";
        case GL_IMAGE_2D_MULTISAMPLE: return "image2DMS";
        case GL_UNSIGNED_INT_IMAGE_2D: return "uimage2D";
        case GL_UNSIGNED_INT_IMAGE_3D: return "uimage3D";
        case GL_UNSIGNED_INT_IMAGE_2D_ARRAY: return "uimage2DArray";
        case GL_INT_IMAGE_2D: return "iimage2D";
        case GL_INT_IMAGE_3D: return "iimage3D";
        // Unlisted types fall back to hex_code's text, so messages can name any enum.
        default: return hex_code(type);
    }
}

std::variant<Program, std::string> Program::build(std::span<const StageSource> stages, std::string label) {
    // Rejected before any GL object is created.
    if (stages.empty()) return std::string("a program needs at least one stage");
    Program p;
    p.label_ = std::move(label);
    p.object_ = Object<destroy_program>(KEST_GL_GET(glCreateProgram()));
    // Shaders are owned by Object wrappers. On every return, including a compile failure partway
    // through the list, they are deleted along with the program p.
    std::vector<Object<destroy_shader>> shaders;
    std::string files;
    for (const StageSource& s : stages) {
        Object<destroy_shader> shader(KEST_GL_GET(glCreateShader(gl_stage(s.stage))));
        const GLchar* text = s.text.c_str();
        // The length is passed explicitly, so GL reads exactly s.text.size() bytes.
        const auto length = static_cast<GLint>(s.text.size());
        KEST_GL(glShaderSource(shader.id(), 1, &text, &length));
        KEST_GL(glCompileShader(shader.id()));
        GLint ok = GL_FALSE;
        glGetShaderiv(shader.id(), GL_COMPILE_STATUS, &ok);
        // Stops at the first stage that fails; later stages are never compiled.
        if (!ok)
            return std::string(stage_name(s.stage)) + " stage '" + s.file + "' failed to compile: " +
                   shader_log(shader.id());
        KEST_GL(glAttachShader(p.id(), shader.id()));
        // Builds the quoted file list for a link error: two stages give 'sky.vert', 'sky.frag'.
        files += (files.empty() ? "'" : ", '") + s.file + "'";
        shaders.push_back(std::move(shader));
    }
    KEST_GL(glLinkProgram(p.id()));
    GLint linked = GL_FALSE;
    glGetProgramiv(p.id(), GL_LINK_STATUS, &linked);
    // Shaders are detached right after linking, whatever the result. The linked program keeps its
    // code, and detached shaders are deleted when `shaders` goes out of scope instead of staying
    // attached to the program.
    for (const auto& shader : shaders) KEST_GL(glDetachShader(p.id(), shader.id()));
    if (!linked) return "linking " + files + " failed: " + program_log(p.id());

    GLint count = 0;
    // The count covers every active uniform, including members of named blocks, which the loop
    // skips.
    KEST_GL(glGetProgramInterfaceiv(p.id(), GL_UNIFORM, GL_ACTIVE_RESOURCES, &count));
    // Both counters start at 0: with two samplers and one image, the samplers get texture units 0
    // and 1 and the image gets image unit 0. A sampler array takes one unit, and only its first
    // element is set.
    GLint next_texture_unit = 0, next_image_unit = 0;
    for (GLint i = 0; i < count; ++i) {
        const GLenum props[] = {GL_NAME_LENGTH, GL_TYPE, GL_LOCATION, GL_ARRAY_SIZE, GL_BLOCK_INDEX};
        GLint values[5] = {};
        KEST_GL(glGetProgramResourceiv(p.id(), GL_UNIFORM, static_cast<GLuint>(i), 5, props, 5, nullptr, values));
        if (values[4] != -1) continue;  // a block member: set through its buffer
        UniformInfo u;
        u.name = resource_name(p.id(), GL_UNIFORM, static_cast<GLuint>(i), values[0]);
        u.type = static_cast<GLenum>(values[1]);
        u.location = values[2];
        u.array_size = values[3];
        if (is_sampler(u.type)) u.unit = next_texture_unit++;
        if (is_image(u.type)) u.unit = next_image_unit++;
        // The unit is written into the uniform only here. set_texture and set_image bind to
        // u->unit and never touch the uniform value again.
        if (u.unit >= 0) KEST_GL(glProgramUniform1i(p.id(), u.location, u.unit));
        p.uniforms_.push_back(std::move(u));
    }
    return p;
}

// Linear search by exact name over the active uniforms. Returns null for names the program does
// not use.
const UniformInfo* Program::uniform(std::string_view name) const {
    for (const UniformInfo& u : uniforms_)
        if (u.name == name) return &u;
    return nullptr;
}

// mismatch_reported is mutable so this const method can mark a uniform after its first message;
// later mismatches on the same uniform print nothing. Always returns false, so callers can return
// its result directly.
bool Program::report_mismatch(const UniformInfo& u, std::string_view given) const {
    if (!u.mismatch_reported) {
        u.mismatch_reported = true;
        std::fprintf(stderr, "Program '%s': uniform '%s' has type %s; refused a %.*s value\n", label_.c_str(),
                     u.name.c_str(), glsl_type_name(u.type).c_str(), static_cast<int>(given.size()), given.data());
    }
    return false;
}

// Returns null for an unknown name (silently) or a wrong type (reported). Types must match
// exactly: a vec2 uniform refuses a float, and a uint or bool uniform refuses an int32.
const UniformInfo* Program::typed(std::string_view name, GLenum type) const {
    const UniformInfo* u = uniform(name);
    if (!u) return nullptr;
    if (u->type != type) {
        report_mismatch(*u, glsl_type_name(type));
        return nullptr;
    }
    return u;
}

bool Program::set(std::string_view name, float v) const {
    const UniformInfo* u = typed(name, GL_FLOAT);
    if (u) KEST_GL(glProgramUniform1f(id(), u->location, v));
    // The pointer converts to bool, which is true only when the value was written. The other
    // overloads follow the same pattern.
    return u;
}
bool Program::set(std::string_view name, glm::vec2 v) const {
    const UniformInfo* u = typed(name, GL_FLOAT_VEC2);
    if (u) KEST_GL(glProgramUniform2f(id(), u->location, v.x, v.y));
    return u;
}
bool Program::set(std::string_view name, glm::vec3 v) const {
    const UniformInfo* u = typed(name, GL_FLOAT_VEC3);
    if (u) KEST_GL(glProgramUniform3f(id(), u->location, v.x, v.y, v.z));
    return u;
}
bool Program::set(std::string_view name, glm::vec4 v) const {
    const UniformInfo* u = typed(name, GL_FLOAT_VEC4);
    if (u) KEST_GL(glProgramUniform4f(id(), u->location, v.x, v.y, v.z, v.w));
    return u;
}
bool Program::set(std::string_view name, std::int32_t v) const {
    const UniformInfo* u = typed(name, GL_INT);
    if (u) KEST_GL(glProgramUniform1i(id(), u->location, v));
    return u;
}
bool Program::set(std::string_view name, glm::ivec3 v) const {
    const UniformInfo* u = typed(name, GL_INT_VEC3);
    if (u) KEST_GL(glProgramUniform3i(id(), u->location, v.x, v.y, v.z));
    return u;
}
bool Program::set(std::string_view name, std::uint32_t v) const {
    const UniformInfo* u = typed(name, GL_UNSIGNED_INT);
    if (u) KEST_GL(glProgramUniform1ui(id(), u->location, v));
    return u;
}
bool Program::set(std::string_view name, const glm::mat4& v) const {
    const UniformInfo* u = typed(name, GL_FLOAT_MAT4);
    if (u) KEST_GL(glProgramUniformMatrix4fv(id(), u->location, 1, GL_FALSE, glm::value_ptr(v)));
    return u;
}
// GL bool uniforms are written as the int 0 or 1.
bool Program::set(std::string_view name, bool v) const {
    const UniformInfo* u = typed(name, GL_BOOL);
    if (u) KEST_GL(glProgramUniform1i(id(), u->location, v ? 1 : 0));
    return u;
}

// The required sampler type comes from the texture's kind and format, so a 2D R32ui texture needs
// a usampler2D uniform. A null sampler binds 0 on the unit, which clears any sampler object so the
// texture's own parameters apply.
bool Program::set_texture(std::string_view name, const Texture& texture, const Sampler* sampler) const {
    const UniformInfo* u = uniform(name);
    if (!u) return false;
    const GLenum wanted = sampler_for(texture);
    if (u->type != wanted) return report_mismatch(*u, glsl_type_name(wanted) + " texture");
    KEST_GL(glBindTextureUnit(static_cast<GLuint>(u->unit), texture.id()));
    KEST_GL(glBindSampler(static_cast<GLuint>(u->unit), sampler ? sampler->id() : 0));
    return true;
}

bool Program::set_image(std::string_view name, const Texture& texture, GLenum access, std::uint32_t level) const {
    const UniformInfo* u = uniform(name);
    if (!u) return false;
    const GLenum wanted = image_for(texture);
    if (u->type != wanted) return report_mismatch(*u, glsl_type_name(wanted) + " texture");
    // Layered is GL_TRUE, so every layer of an array or 3D texture is bound and layer 0 is
    // ignored. The image format is the texture's own internal format.
    KEST_GL(glBindImageTexture(static_cast<GLuint>(u->unit), texture.id(), static_cast<GLint>(level), GL_TRUE, 0,
                               access, internal_format_of(texture.format())));
    return true;
}

std::optional<BlockLayout> Program::block_layout(std::string_view name) const {
    const std::string n(name);
    // The lookup needs a null-terminated name, hence the copy of the string_view.
    const GLuint index = glGetProgramResourceIndex(id(), GL_UNIFORM_BLOCK, n.c_str());
    if (index == GL_INVALID_INDEX) return std::nullopt;
    BlockLayout layout;
    layout.name = n;
    const GLenum block_props[] = {GL_BUFFER_DATA_SIZE, GL_NUM_ACTIVE_VARIABLES};
    GLint block_values[2] = {};
    KEST_GL(glGetProgramResourceiv(id(), GL_UNIFORM_BLOCK, index, 2, block_props, 2, nullptr, block_values));
    layout.size = static_cast<std::uint32_t>(block_values[0]);
    // GL_NUM_ACTIVE_VARIABLES sizes the list of member uniform indices. An empty block skips the
    // second query.
    std::vector<GLint> members(static_cast<std::size_t>(block_values[1]));
    const GLenum active = GL_ACTIVE_VARIABLES;
    if (!members.empty())
        KEST_GL(glGetProgramResourceiv(id(), GL_UNIFORM_BLOCK, index, 1, &active,
                                       static_cast<GLsizei>(members.size()), nullptr, members.data()));
    // Members keep the driver's order. Each entry's fields follow BlockMember's declaration order:
    // name, type, array size, offset, stride.
    for (GLint m : members) {
        const GLenum props[] = {GL_NAME_LENGTH, GL_TYPE, GL_ARRAY_SIZE, GL_OFFSET, GL_ARRAY_STRIDE};
        GLint v[5] = {};
        KEST_GL(glGetProgramResourceiv(id(), GL_UNIFORM, static_cast<GLuint>(m), 5, props, 5, nullptr, v));
        layout.members.push_back({resource_name(id(), GL_UNIFORM, static_cast<GLuint>(m), v[0]),
                                  static_cast<GLenum>(v[1]), static_cast<std::uint32_t>(v[2]),
                                  static_cast<std::uint32_t>(v[3]), static_cast<std::uint32_t>(v[4])});
    }
    return layout;
}

// Checks in this order: the block exists, each expected member is found by name and equal, then
// the member count, then the total size. Only the first failure found is returned.
std::optional<std::string> Program::check_block_layout(const BlockLayout& expected) const {
    const auto actual = block_layout(expected.name);
    const std::string where = "uniform block '" + expected.name + "' of program '" + label_ + "'";
    if (!actual) return where + " is missing";
    for (const BlockMember& want : expected.members) {
        const BlockMember* have = nullptr;
        for (const BlockMember& m : actual->members)
            if (m.name == want.name) have = &m;
        if (!have) return where + " has no member '" + want.name + "'";
        if (*have != want)
            return where + ": member '" + want.name + "' is " + glsl_type_name(have->type) + "[" +
                   std::to_string(have->array_size) + "] at offset " + std::to_string(have->offset) + " stride " +
                   std::to_string(have->array_stride) + ", expected " + glsl_type_name(want.type) + "[" +
                   std::to_string(want.array_size) + "] at offset " + std::to_string(want.offset) + " stride " +
                   std::to_string(want.array_stride);
    }
    // Reached only when every expected member was found and matched.
    if (actual->members.size() != expected.members.size())
        return where + " has " + std::to_string(actual->members.size()) + " members, expected " +
               std::to_string(expected.members.size());
    if (actual->size != expected.size)
        return where + " is " + std::to_string(actual->size) + " bytes, expected " + std::to_string(expected.size);
    return std::nullopt;
}

// Sets the program's block binding and binds the whole buffer at that binding point. Binding
// points are context-wide, so another program using the same index sees this buffer, and the
// program's block binding stays changed afterwards.
bool Program::bind_uniform_block(std::string_view name, const Buffer& buffer, GLuint binding) const {
    const std::string n(name);
    const GLuint index = glGetProgramResourceIndex(id(), GL_UNIFORM_BLOCK, n.c_str());
    if (index == GL_INVALID_INDEX) return false;
    KEST_GL(glUniformBlockBinding(id(), index, binding));
    KEST_GL(glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffer.id()));
    return true;
}

bool Program::bind_storage_block(std::string_view name, const Buffer& buffer, GLuint binding, std::size_t offset,
                                 std::size_t bytes) const {
    const std::string n(name);
    const GLuint index = glGetProgramResourceIndex(id(), GL_SHADER_STORAGE_BLOCK, n.c_str());
    if (index == GL_INVALID_INDEX) return false;
    KEST_GL(glShaderStorageBlockBinding(id(), index, binding));
    // Binds only bytes [offset, offset + bytes). GL requires offset to be a multiple of the
    // storage buffer offset alignment.
    KEST_GL(glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding, buffer.id(), static_cast<GLintptr>(offset),
                              static_cast<GLsizeiptr>(bytes)));
    return true;
}

namespace {
std::optional<GLint> resource_location(GLuint program, GLenum interface, std::string_view name) {
    const std::string n(name);
    const GLint location = glGetProgramResourceLocation(program, interface, n.c_str());
    // GL returns -1 when no active resource of that kind has the name; that becomes nullopt.
    if (location < 0) return std::nullopt;
    return location;
}
}  // namespace

std::optional<GLint> Program::output_location(std::string_view name) const {
    return resource_location(id(), GL_PROGRAM_OUTPUT, name);
}

std::optional<GLint> Program::input_location(std::string_view name) const {
    return resource_location(id(), GL_PROGRAM_INPUT, name);
}

void Program::use() const { KEST_GL(glUseProgram(id())); }

// The program stays in use after the dispatch.
void Program::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    use();
    KEST_GL(glDispatchCompute(x, y, z));
}

}  // namespace kest::gl
