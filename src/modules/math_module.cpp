#include "modules/math_module.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modules/math.hpp"

namespace kest::modules {

namespace {

// ---- the two functions whose script form differs from the C++ one ----

// A bad pair of bounds is the script's mistake: it becomes a Lua error with the text.
double script_clamp(double value, double min, double max) {
    auto result = math::clamp(value, min, max);
    if (const auto* error = std::get_if<math::MathError>(&result)) throw ScriptError(error->message);
    return std::get<double>(result);
}

// Scripts pass the orientation; the math takes its matrix.
math::Matrix4 script_voxel_matrix(VoxelLocation location, VoxelRotation rotation, double scale) {
    return math::voxel_matrix(location, math::Matrix4::from_glm(get_rotation(rotation)), scale);
}

template <auto Fn>
struct Scripted {
    static constexpr auto value = Fn;
};
template <>
struct Scripted<&math::clamp> {
    static constexpr auto value = &script_clamp;
};
template <>
struct Scripted<&math::voxel_matrix> {
    static constexpr auto value = &script_voxel_matrix;
};

// ---- building the tables from the rows ----

struct Builders {
    ModuleBuilder root{"math"};  // the math module has no doc text
    std::vector<std::pair<std::string, ModuleBuilder>> subs;  // in the rows' order
    std::vector<const void*> listed;

    ModuleBuilder& for_row(const math::FunctionRow& row) {
        if (row.sub_module.empty()) return root;
        for (auto& [name, b] : subs)
            if (name == row.sub_module) return b;
        return subs.emplace_back(std::string(row.sub_module), ModuleBuilder(std::string(row.sub_module))).second;
    }
};

template <auto Fn>
void add_row(Builders& b, const math::FunctionRow& row) {
    std::vector<std::string> names;
    for (const auto& p : row.parameters()) names.emplace_back(p.name);
    b.for_row(row).fn<Scripted<Fn>::value>(std::string(row.name), std::move(names), std::string(row.doc));
    b.listed.push_back(reinterpret_cast<const void*>(Fn));
}

// The C++ functions in the order of math::kMathRows.
template <auto... Fns>
void add_rows(Builders& b) {
    std::size_t i = 0;
    auto next = [&]() -> const math::FunctionRow& {
        if (i >= math::kMathRows.size()) throw std::logic_error("math registration lists more functions than rows");
        return math::kMathRows[i++];
    };
    (add_row<Fns>(b, next()), ...);
}

bool same_type(const TypeDesc& d, math::ScriptType t) {
    using T = math::ScriptType;
    if (d.optional) return false;
    auto custom = [&](const TypeKey& key) { return d.kind == Kind::Custom && d.custom == &key; };
    switch (t) {
        case T::Unit: return d.kind == Kind::Unit;
        case T::Integer: return d.kind == Kind::Integer;
        case T::Float: return d.kind == Kind::Float;
        case T::Vec2: return custom(type_key<math::Vec2>);
        case T::Vec3: return custom(type_key<math::Vec3>);
        case T::Quaternion: return custom(type_key<math::Quaternion>);
        case T::Matrix4: return custom(type_key<math::Matrix4>);
        case T::AABB: return custom(type_key<AABB>);
        case T::VoxelLocation: return custom(type_key<VoxelLocation>);
        case T::VoxelRotation: return custom(type_key<VoxelRotation>);
    }
    return false;
}

Taken binding_taken(math::Taken t) {
    switch (t) {
        case math::Taken::Value: return Taken::Value;
        case math::Taken::Ref: return Taken::Ref;
        case math::Taken::Changes: return Taken::Changes;
    }
    return Taken::Value;
}

// The signature decides the kinds the dispatcher checks; the rows are what scripts and docs are
// promised. Any difference is a programming error, found the first time the table is built.
void check_row(FunctionRow& got, const math::FunctionRow& want) {
    auto fail = [&](const std::string& what) {
        throw std::logic_error("math registration of " + want.module_path() + " " + std::string(want.name) +
                               " differs from its row: " + what);
    };
    if (got.name != want.name) fail("name " + got.name);
    if (got.params.size() != want.param_count) fail("parameter count");
    for (std::size_t i = 0; i < got.params.size(); ++i)
        if (!same_type(*got.params[i].type, want.params[i].type)) fail("type of parameter " + got.params[i].name);
    if (!same_type(*got.returns, want.returns)) fail("return type");
    if (got.needs_context != want.needs_context) fail("calling context");
    const Taken taken = binding_taken(want.taken);
    if (got.taken != taken) {
        // A number taken by reference is still a number to a script: the mark only documents it.
        if (taken == Taken::Ref && got.taken == Taken::Value && got.receiver() == nullptr) got.taken = taken;
        else fail("how the first argument is taken");
    }
}

ModuleTable build_math_module() {
    using namespace math;
    Builders b;
    add_rows<&clamp, &quat_mul_vec3, &matrix_mul_quat,
             // vec2_f64
             &vec2_new, &vec2_get_x, &vec2_set_x, &vec2_get_y, &vec2_set_y, &vec2_add, &vec2_sub, &vec2_mul,
             &vec2_mul_scalar, &vec2_div, &vec2_div_scalar, &vec2_length, &vec2_normalize,
             // vec3_f64
             &vec3_new, &vec3_from_location, &vec3_get_x, &vec3_set_x, &vec3_get_y, &vec3_set_y, &vec3_get_z,
             &vec3_set_z, &vec3_add, &vec3_sub, &vec3_mul, &vec3_mul_scalar, &vec3_div, &vec3_div_scalar,
             &vec3_length, &vec3_normalize, &vec3_lerp,
             // quaternion
             &quat_euler, &quat_invert, &quat_slerp,
             // matrix
             &voxel_matrix, &matrix_translate, &matrix_translate_vec, &matrix_mul, &matrix_rotate_x_int,
             &matrix_rotate_x, &matrix_rotate_y_int, &matrix_rotate_y, &matrix_rotate_z_int, &matrix_rotate_z,
             &matrix_scale, &matrix_scale_xyz, &matrix_scale_vec,
             // aabb
             &aabb_new, &aabb_offset, &aabb_get_center, &aabb_get_extents, &aabb_get_size, &aabb_get_min,
             &aabb_get_max>(b);

    // The same functions, in the same order, as the math code pairs with its rows.
    std::vector<const void*> paired;
    for_each_math_function([&](const math::FunctionRow&, auto fn) { paired.push_back(reinterpret_cast<const void*>(fn)); });
    if (paired != b.listed) throw std::logic_error("math registration is out of step with for_each_math_function");

    // Until the voxel module registers them, the math rows that take locations and rotations need
    // their metatables from here; registering a type twice is harmless.
    b.root.type<VoxelLocation>();
    b.root.type<VoxelRotation>();
    for (auto& [name, sub] : b.subs) {
        if (name == "vec2_f64") sub.type<Vec2>();
        else if (name == "vec3_f64") sub.type<Vec3>();
        else if (name == "quaternion") sub.type<Quaternion>();
        else if (name == "matrix") sub.type<Matrix4>();
        else if (name == "aabb") sub.type<AABB>();
        b.root.submodule(sub.build());
    }
    ModuleTable table = b.root.build();

    std::size_t i = 0;
    auto check = [&](ModuleTable& m) {
        for (auto& row : m.functions) check_row(row, kMathRows[i++]);
    };
    check(table);
    for (auto& sub : table.submodules) check(sub);
    return table;
}

}  // namespace

const ModuleTable& math_module() {
    static const ModuleTable table = build_math_module();
    return table;
}

}  // namespace kest::modules
