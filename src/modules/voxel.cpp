/*
 * Builds the script module "voxel" that scripts use to describe voxel types and act on voxels.
 * Small adapters in the anonymous namespace give engine types (locations, the type builder,
 * models, loaded types and their variants, rotations and directions, light values) the plain
 * signatures the binding layer registers. `voxel_module` registers the types first, then every
 * function with its parameter names and doc text, then the constants, and keeps the finished table
 * in a function-local static. Builder and weak-variant functions take their input by value and
 * return a changed copy, so scripts chain calls. Functions that act on the world are forwarded to
 * `voxel_actions`.
 */
#include "modules/voxel.hpp"

#include <optional>
#include <string>
#include <vector>

#include "modules/client_handles.hpp"
#include "modules/event.hpp"
#include "modules/metadata.hpp"
#include "modules/script_values.hpp"
#include "modules/voxel_actions.hpp"

namespace kest::modules {

namespace {

// ---- locations ----

VoxelLocation location_new(std::int64_t x, std::int64_t y, std::int64_t z) { return {x, y, z}; }
// The getters take the location by value. The setters below take it by non-const reference, so a
// script's assignment changes the object it was called on.
std::int64_t location_x(VoxelLocation l) { return l.x; }
std::int64_t location_y(VoxelLocation l) { return l.y; }
std::int64_t location_z(VoxelLocation l) { return l.z; }
void set_location_x(VoxelLocation& l, std::int64_t v) { l.x = v; }
void set_location_y(VoxelLocation& l, std::int64_t v) { l.y = v; }
void set_location_z(VoxelLocation& l, std::int64_t v) { l.z = v; }
// Equality and inequality compare all three coordinates through the type's own operators.
bool location_eq(VoxelLocation a, VoxelLocation b) { return a == b; }
bool location_ne(VoxelLocation a, VoxelLocation b) { return a != b; }
// Addition and subtraction go through wrapping_add/wrapping_sub instead of plain `+`/`-`, which is
// what the registered doc "wraps around at the integer limits" describes.
VoxelLocation location_add(VoxelLocation a, VoxelLocation b) { return wrapping_add(a, b); }
VoxelLocation location_sub(VoxelLocation a, VoxelLocation b) { return wrapping_sub(a, b); }
// The six neighbour functions follow the axis convention given in the constructor's doc: +x east,
// +y up, +z north. Each moves one step through the same wrapping helpers, so a neighbour at a
// coordinate limit wraps instead of overflowing.
VoxelLocation east(VoxelLocation l) { return wrapping_add(l, {1, 0, 0}); }
VoxelLocation west(VoxelLocation l) { return wrapping_sub(l, {1, 0, 0}); }
VoxelLocation up(VoxelLocation l) { return wrapping_add(l, {0, 1, 0}); }
VoxelLocation down(VoxelLocation l) { return wrapping_sub(l, {0, 1, 0}); }
VoxelLocation north(VoxelLocation l) { return wrapping_add(l, {0, 0, 1}); }
VoxelLocation south(VoxelLocation l) { return wrapping_sub(l, {0, 0, 1}); }

// ---- builder ----

VoxelBuilder builder_new_rotated(std::string identifier, std::string name, VoxelRotation rotation,
                                 std::string script_path) {
    // `identifier` and `script_path` are passed on as named lvalues and only `name` is moved. The
    // rotation overload differs from the one below only in passing the rotation explicitly.
    return VoxelBuilder::create(identifier, std::move(name), rotation, script_path);
}
// Without a rotation, any default (Up, per the registered doc) is left to this overload of
// VoxelBuilder::create.
VoxelBuilder builder_new(std::string identifier, std::string name, std::string script_path) {
    return VoxelBuilder::create(identifier, std::move(name), script_path);
}
// The builder arrives by value and the flag is set on that rvalue. The script's own builder is
// therefore left as it was, which is the promise in kBuilderDoc. A script that does not chain or
// assign the result loses the change.
VoxelBuilder does_tick(VoxelBuilder b) { return std::move(b).with_tick(); }
VoxelBuilder does_render(VoxelBuilder b) { return std::move(b).with_render(); }
VoxelBuilder does_interact(VoxelBuilder b) { return std::move(b).with_interact(); }
VoxelBuilder model(VoxelBuilder b, VoxelModel m) { return std::move(b).with_model(std::move(m)); }
// Only the raw `value` of the script-side LightValue wrapper reaches the builder.
VoxelBuilder lighting(VoxelBuilder b, LightValue l) { return std::move(b).with_lighting(l.value); }
VoxelBuilder no_clip(VoxelBuilder b) { return std::move(b).with_no_clip(); }
VoxelBuilder replacable_by_growth(VoxelBuilder b) { return std::move(b).with_replacable_by_growth(); }
VoxelBuilder break_rate(VoxelBuilder b, double speed) { return std::move(b).with_break_rate(speed); }
VoxelBuilder pipette(VoxelBuilder b, std::string construct) { return std::move(b).with_pipette(construct); }
VoxelBuilder clear_colliders(VoxelBuilder b) { return std::move(b).clear_colliders(); }
// add_collider appends to the current list, which starts with the default full cube. Call
// clear_colliders first for a shape that should not include that cube.
VoxelBuilder add_collider(VoxelBuilder b, AABB box) { return std::move(b).add_collider(box); }

// ---- references by name, models, identifiers ----

WeakVoxelVariant weak_new(std::string identifier, VoxelRotation rotation) { return WeakVoxelVariant(identifier, rotation); }
// with_state replaces the whole metadata container. add_state below sets one named entry and keeps
// the rest.
WeakVoxelVariant with_state(WeakVoxelVariant v, MetaDataContainer state) { return std::move(v).with_state(std::move(state)); }
WeakVoxelVariant add_state(WeakVoxelVariant v, std::string name, MetaData value) {
    return std::move(v).add_state(std::move(name), std::move(value));
}

VoxelModel solid_all(std::string texture) { return VoxelModel::solid_cube_all_sides(std::move(texture)); }
VoxelModel solid_top_side_bottom(std::string top, std::string side, std::string bottom) {
    return VoxelModel::solid_cube(std::move(top), std::move(side), std::move(bottom));
}
// The six textures go into the cube in +x, +y, +z, -x, -y, -z order, the same order as the
// registered parameter names pos_x … neg_z.
VoxelModel solid_faces(std::string px, std::string py, std::string pz, std::string nx, std::string ny, std::string nz) {
    return VoxelModel::solid_cube({std::move(px), std::move(py), std::move(pz), std::move(nx), std::move(ny), std::move(nz)});
}
VoxelModel transparent_all(std::string texture) { return VoxelModel::transparent_cube_all_sides(std::move(texture)); }
VoxelModel transparent_faces(std::string px, std::string py, std::string pz, std::string nx, std::string ny,
                             std::string nz) {
    return VoxelModel::transparent_cube(
        {std::move(px), std::move(py), std::move(pz), std::move(nx), std::move(ny), std::move(nz)});
}
VoxelModel cross_one(std::string texture) { return VoxelModel::cross(std::move(texture)); }
// With two textures, the first covers faces 0 and 1 and the second covers faces 2 and 3. The
// single-texture overload above puts one texture on all of them.
VoxelModel cross_two(std::string faces_0_1, std::string faces_2_3) {
    return VoxelModel::cross(std::move(faces_0_1), std::move(faces_2_3));
}
// The text is wrapped as given, with no check of its "Name:Namespace" form.
VoxelIdentifier identifier_new(std::string text) { return VoxelIdentifier(std::move(text)); }

// ---- prefabs and variants ----

std::optional<VoxelPrefabHandle> get_prefab(const GameStateHandle& game_state, VoxelIdentifier identifier) {
    // The view returned by `read()` is a temporary that lives only until the end of this
    // statement. The lookup result is kept in `prefab`, not the view.
    auto prefab = game_state.read()->assets->get_voxel_prefab(identifier);
    // A falsy lookup result turns into nullopt, so scripts get nil instead of an empty handle.
    if (!prefab) return std::nullopt;
    return prefab;
}

VoxelVariantHandle variant_of(const VoxelPrefabHandle& prefab, VoxelRotation rotation, MetaDataContainer metadata) {
    // Every get_variant overload ends here. The prefab's get_variant receives the rotation and the
    // metadata, which is moved in.
    return deref(prefab).get_variant(rotation, std::move(metadata));
}
// This returns a reference to the `prefab` member of the pointed-to variant, so the variant must
// stay alive while it is used. It throws ScriptError on an empty handle before any lookup.
const VoxelPrefabHandle& prefab_of(const VoxelVariantHandle& variant) {
    if (!variant) throw ScriptError("empty VoxelVariant handle");
    return variant->prefab;
}
// Overloads without a rotation pass VoxelRotation::Up, and those without metadata pass an empty
// container `{}`.
VoxelVariantHandle prefab_variant(const VoxelPrefabHandle& p) { return variant_of(p, VoxelRotation::Up, {}); }
VoxelVariantHandle prefab_variant_r(const VoxelPrefabHandle& p, VoxelRotation r) { return variant_of(p, r, {}); }
VoxelVariantHandle prefab_variant_m(const VoxelPrefabHandle& p, MetaDataContainer m) {
    return variant_of(p, VoxelRotation::Up, std::move(m));
}
VoxelVariantHandle prefab_variant_rm(const VoxelPrefabHandle& p, VoxelRotation r, MetaDataContainer m) {
    return variant_of(p, r, std::move(m));
}
// The variant overloads keep only the variant's type. Its own rotation and metadata are discarded.
// For example, variant_variant_r(v, r) returns the variant with rotation r and empty metadata,
// even when v carried state.
VoxelVariantHandle variant_variant_r(const VoxelVariantHandle& v, VoxelRotation r) { return variant_of(prefab_of(v), r, {}); }
VoxelVariantHandle variant_variant_m(const VoxelVariantHandle& v, MetaDataContainer m) {
    return variant_of(prefab_of(v), VoxelRotation::Up, std::move(m));
}
VoxelVariantHandle variant_variant_rm(const VoxelVariantHandle& v, VoxelRotation r, MetaDataContainer m) {
    return variant_of(prefab_of(v), r, std::move(m));
}

// Each prefab getter returns its field by value, so changing the result in a script changes
// nothing in the loaded type.
std::string prefab_identifier(VoxelPrefabHandle p) { return deref(p).identifier.identifier(); }
std::string prefab_name(VoxelPrefabHandle p) { return deref(p).name; }
std::optional<MeshedVoxel> prefab_model(VoxelPrefabHandle p) { return deref(p).model; }
bool prefab_does_tick(VoxelPrefabHandle p) { return deref(p).does_tick; }
bool prefab_does_render(VoxelPrefabHandle p) { return deref(p).does_render; }
bool prefab_does_interact(VoxelPrefabHandle p) { return deref(p).does_interact; }
// The raw lighting field is wrapped back into a LightValue so scripts see the same type that
// `lighting` and `opaque_light` use.
LightValue prefab_lighting(VoxelPrefabHandle p) { return {deref(p).lighting}; }
bool prefab_no_clip(VoxelPrefabHandle p) { return deref(p).no_clip; }
bool prefab_replacable_by_growth(VoxelPrefabHandle p) { return deref(p).replacable_by_growth; }
std::optional<ConstructIdentifier> prefab_pipette(VoxelPrefabHandle p) { return deref(p).pipette; }
std::optional<double> prefab_break_speed(VoxelPrefabHandle p) { return deref(p).break_speed; }
std::vector<AABB> prefab_colliders(const VoxelPrefabHandle& p) { return deref(p).colliders; }
// Two prefab handles are equal when their identifiers are equal. Whether they point to the same
// object is not compared.
bool prefab_eq(VoxelPrefabHandle a, VoxelPrefabHandle b) { return deref(a).identifier == deref(b).identifier; }
bool prefab_ne(VoxelPrefabHandle a, VoxelPrefabHandle b) { return !prefab_eq(a, b); }

bool meshed_solid(MeshedVoxel m) { return m.solid(); }
bool meshed_eq(MeshedVoxel a, MeshedVoxel b) { return a == b; }
bool meshed_ne(MeshedVoxel a, MeshedVoxel b) { return !(a == b); }

// This is the shared empty-handle check for the variant accessors below. It throws ScriptError
// instead of dereferencing null.
const VoxelVariant& variant_ref(const VoxelVariantHandle& v) {
    if (!v) throw ScriptError("empty VoxelVariant handle");
    return *v;
}
MetaDataContainer variant_metadata(VoxelVariantHandle v) { return variant_ref(v).metadata; }
VoxelPrefabHandle variant_prefab(VoxelVariantHandle v) { return prefab_of(v); }
VoxelRotation variant_rotation(VoxelVariantHandle v) { return variant_ref(v).rotation; }
// This compares the pointed-to variants by value through VoxelVariant's `==`, after both handles
// have passed the empty check.
bool variant_eq(VoxelVariantHandle a, VoxelVariantHandle b) { return variant_ref(a) == variant_ref(b); }
bool variant_ne(VoxelVariantHandle a, VoxelVariantHandle b) { return !variant_eq(a, b); }

// The three components are handed to opaque_light as received. Any limiting of the components is
// left to that function.
LightValue script_opaque_light(std::int64_t r, std::int64_t g, std::int64_t b) { return {opaque_light(r, g, b)}; }

// ---- rotations and directions ----

// The low 8 bits of the integer; 24 and above give Up.
VoxelRotation rotation_new(std::int64_t value) {
    // rotation_from_u8 returns an optional, and value_or(Up) turns a number it rejects into Up. By
    // the registered doc, val = 261 keeps its low 8 bits, 261 & 0xFF = 5, and gives rotation 5.
    return rotation_from_u8(static_cast<std::uint8_t>(bits64(value) & 0xFF)).value_or(VoxelRotation::Up);
}
VoxelRotation rotation_invert(VoxelRotation r) { return invert(r); }
VoxelDirection direction_rotate(VoxelDirection d, VoxelRotation r) { return rotate(d, r); }
// forward takes the rotation by const reference and returns facing_direction(r). Per its doc, only
// the facing counts and the turn is ignored.
VoxelDirection forward(const VoxelRotation& r) { return facing_direction(r); }
VoxelDirection direction_reflect(VoxelDirection d) { return reflect(d); }
VoxelLocation direction_offset(VoxelDirection d) { return offset(d); }
// to_string's result is copied into an owned std::string for the script side. The rotation version
// below does the same.
std::string direction_text(const VoxelDirection& d) { return std::string(to_string(d)); }
std::string rotation_text(const VoxelRotation& r) { return std::string(to_string(r)); }
bool direction_eq(VoxelDirection a, VoxelDirection b) { return a == b; }
bool direction_ne(VoxelDirection a, VoxelDirection b) { return a != b; }

// This is the prefix for the docs of the builder functions that only set a flag. Functions that
// take a value (model, lighting, break_rate, pipette) have their own docs without it.
const char* const kBuilderDoc = "/// Sets the flag and returns the builder; the builder passed in is not changed.\n";

}  // namespace

// The table is built by the lambda on the first call. C++ makes that initialization of a
// function-local static thread-safe. Every later call returns a reference to the same table.
const ModuleTable& voxel_module() {
    static const ModuleTable table = [] {
        // The builder is created with the module's script name and its heading doc.
        ModuleBuilder m("voxel", "/// Voxel");
        // All eleven script types are registered before any function that takes or returns them.
        m.type<VoxelLocation>();
        m.type<VoxelRotation>();
        m.type<VoxelDirection>();
        m.type<VoxelIdentifier>();
        m.type<VoxelBuilder>();
        m.type<VoxelModel>();
        m.type<WeakVoxelVariant>();
        m.type<VoxelPrefabHandle>();
        m.type<VoxelVariantHandle>();
        m.type<MeshedVoxel>();
        m.type<LightValue>();

        // Locations.
        m.fn<&location_new>("VoxelLocation", {"x", "y", "z"},
                            "/// The voxel location (x, y, z): +x east, +y up, +z north.\n/// # index:1");
        // Names with the `get$`/`set$` prefix form the two halves of a property. Each getter and
        // setter pair carries the same "# index" tag in its doc.
        m.fn<&location_x>("get$x", {"location"}, "/// The x coordinate (east).\n/// # index:2");
        m.fn<&set_location_x>("set$x", {"location", "val"}, "/// Sets the x coordinate of this location.\n/// # index:2");
        m.fn<&location_y>("get$y", {"location"}, "/// The y coordinate (up).\n/// # index:3");
        m.fn<&set_location_y>("set$y", {"location", "val"}, "/// Sets the y coordinate of this location.\n/// # index:3");
        m.fn<&location_z>("get$z", {"location"}, "/// The z coordinate (north).\n/// # index:4");
        m.fn<&set_location_z>("set$z", {"location", "val"}, "/// Sets the z coordinate of this location.\n/// # index:4");
        m.fn<&location_eq>("==", {"a", "b"}, "/// True when all three coordinates are equal.\n/// # index:5");
        m.fn<&location_ne>("!=", {"a", "b"}, "/// True when any coordinate differs.\n/// # index:6");
        m.fn<&location_add>("+", {"a", "b"},
                            "/// The sum, coordinate by coordinate; wraps around at the integer limits.\n/// # index:7");
        m.fn<&location_sub>("-", {"a", "b"}, "/// a minus b, coordinate by coordinate; wraps around.\n/// # index:8");
        m.fn<&east>("east", {"location"}, "/// The neighbour at x + 1.\n/// # index:9");
        m.fn<&west>("west", {"location"}, "/// The neighbour at x - 1.\n/// # index:10");
        m.fn<&up>("up", {"location"}, "/// The neighbour at y + 1.\n/// # index:11");
        m.fn<&down>("down", {"location"}, "/// The neighbour at y - 1.\n/// # index:12");
        m.fn<&north>("north", {"location"}, "/// The neighbour at z + 1.\n/// # index:13");
        m.fn<&south>("south", {"location"}, "/// The neighbour at z - 1.\n/// # index:14");

        // The voxel builder.
        const std::string builder_doc =
            "/// A new voxel type for `mod_data:add`. The default variant is the identifier with empty\n"
            "/// metadata and the rotation (Up when none is given). The script path is stored as\n"
            "/// \"./mods/\" followed by the text; the loader refuses a path that is absolute, contains\n"
            "/// \"..\" or leads outside ./mods. Starts with one full-cube collider, light value 1, no\n"
            "/// model, no break speed, no pipette and every flag off. Builder functions return a\n"
            "/// changed copy: chain them or assign the result.\n/// # index:15";
        // The two constructors share one script name and differ in parameter count, four with the
        // rotation and three without.
        m.fn<&builder_new_rotated>("VoxelBuilder", {"identifier", "name", "rotation", "script_path"}, builder_doc);
        m.fn<&builder_new>("VoxelBuilder", {"identifier", "name", "script_path"}, builder_doc);
        // Each flag doc is kBuilderDoc followed by a line saying what the flag means.
        m.fn<&does_tick>("does_tick", {"builder"},
                         std::string(kBuilderDoc) + "/// Voxels of the type receive the tick event.\n/// # index:16");
        m.fn<&does_render>("does_render", {"builder"},
                           std::string(kBuilderDoc) + "/// The client calls the type's render handler.\n/// # index:16");
        m.fn<&does_interact>("does_interact", {"builder"},
                             std::string(kBuilderDoc) + "/// The type can be interacted with.\n/// # index:16");
        m.fn<&model>("model", {"builder", "model"}, "/// Sets the model, replacing an earlier one.\n/// # index:16");
        m.fn<&lighting>("lighting", {"builder", "lighting"},
                        "/// Sets the light value (`opaque_light`, `LIGHT_TRANSPARENT`, `LIGHT_TRANSLUCENT`).\n/// # index:17");
        m.fn<&no_clip>("no_clip", {"builder"},
                       std::string(kBuilderDoc) + "/// Entities do not collide with the voxel.\n/// # index:18");
        m.fn<&replacable_by_growth>("replacable_by_growth", {"builder"},
                                    std::string(kBuilderDoc) + "/// Growth such as trees may replace the voxel.\n/// # index:19");
        m.fn<&break_rate>("break_rate", {"builder", "break_speed"},
                          "/// Sets the break speed in breaks per second (1.0: one second, 0.5: two seconds).\n"
                          "/// See the `BREAK_RATE_` constants.\n/// # index:20");
        m.fn<&pipette>("pipette", {"builder", "construct"},
                       "/// Sets the construct (by identifier text) chosen when a player picks this voxel.\n/// # index:21");
        m.fn<&clear_colliders>("clear_colliders", {"builder"},
                               "/// Empties the collider list, the default full cube included.\n/// # index:22");
        m.fn<&add_collider>("add_collider", {"builder", "collider"},
                            "/// Appends a collider box, in voxel-local coordinates (0 to 1 on each axis).\n/// # index:23");

        // References by name, models, identifiers.
        m.fn<&weak_new>("WeakVoxelVariant", {"identifier", "rotation"},
                        "/// A voxel named by identifier, with empty metadata; resolved when content loads.\n/// # index:25");
        m.fn<&with_state>("with_state", {"variant", "state"},
                          "/// A copy of the variant whose metadata is replaced by `state`.\n/// # index:26");
        m.fn<&add_state>("add_state", {"variant", "name", "value"},
                         "/// A copy of the variant with the metadata entry `name` set to `value`.\n/// # index:27");
        // paths_doc is appended only to the doc of the one-texture SolidVoxelModel.
        const std::string paths_doc = "/// Texture paths are relative to ./mods and stored as given.\n";
        // The SolidVoxelModel name is registered three times, with one, three and six texture
        // parameters. TransparentVoxelModel and CrossVoxelModel below are likewise registered
        // several times with different counts.
        m.fn<&solid_all>("SolidVoxelModel", {"texture"},
                         "/// A solid cube with the texture on all six faces.\n" + paths_doc + "/// # index:28");
        m.fn<&solid_top_side_bottom>("SolidVoxelModel", {"top_texture", "side_texture", "bottom_texture"},
                                     "/// A solid cube: top on +y, bottom on -y, side on the other four faces.\n/// # index:29");
        m.fn<&solid_faces>("SolidVoxelModel", {"pos_x", "pos_y", "pos_z", "neg_x", "neg_y", "neg_z"},
                           "/// A solid cube with one texture per face.\n/// # index:30");
        m.fn<&transparent_all>("TransparentVoxelModel", {"texture"},
                               "/// A transparent cube with the texture on all six faces.\n/// # index:31");
        m.fn<&transparent_faces>("TransparentVoxelModel", {"pos_x", "pos_y", "pos_z", "neg_x", "neg_y", "neg_z"},
                                 "/// A transparent cube with one texture per face.\n/// # index:32");
        m.fn<&cross_one>("CrossVoxelModel", {"texture"}, "/// A cross of two planes with the texture on both.\n/// # index:33");
        m.fn<&cross_two>("CrossVoxelModel", {"face_0_1", "face_2_3"},
                         "/// A cross: faces 0 and 1 take face_0_1, faces 2 and 3 take face_2_3.\n/// # index:34");
        m.fn<&identifier_new>("VoxelIdentifier", {"identifier"},
                              "/// The identifier of a voxel type (\"Name:Namespace\"); not checked.\n/// # index:35");

        // Loaded types and their variants.
        m.fn<&get_prefab>("get_prefab", {"game_state", "identifier"},
                          "/// The loaded voxel type with that identifier, or nil.\n/// # index:35");
        // This text is shared by all seven get_variant registrations. Its last sentence covers the
        // variant overloads, which keep only the type. The prefab and variant overloads with the
        // same shape carry the same index tag (36, 37, 38).
        const std::string variant_doc =
            "/// The type's variant with the rotation (Up when not given) and the metadata (empty when not\n"
            "/// given). Equal inputs give the same variant. Called on a variant, only its type is kept.\n";
        m.fn<&prefab_variant>("get_variant", {"prefab"}, variant_doc + "/// # index:35");
        m.fn<&prefab_variant_r>("get_variant", {"prefab", "rotation"}, variant_doc + "/// # index:36");
        m.fn<&prefab_variant_m>("get_variant", {"prefab", "metadata"}, variant_doc + "/// # index:37");
        m.fn<&prefab_variant_rm>("get_variant", {"prefab", "rotation", "metadata"}, variant_doc + "/// # index:38");
        m.fn<&variant_variant_r>("get_variant", {"variant", "rotation"}, variant_doc + "/// # index:36");
        m.fn<&variant_variant_m>("get_variant", {"variant", "metadata"}, variant_doc + "/// # index:37");
        m.fn<&variant_variant_rm>("get_variant", {"variant", "rotation", "metadata"}, variant_doc + "/// # index:38");
        m.fn<&prefab_identifier>("get$identifier", {"prefab"}, "/// The identifier text, such as \"Air:Kestrunia\".\n/// # index:38");
        m.fn<&prefab_name>("get$name", {"prefab"}, "/// The display name.\n/// # index:39");
        m.fn<&prefab_model>("get$model", {"prefab"}, "/// A copy of the loaded model, or nil for an invisible type.\n/// # index:40");
        m.fn<&prefab_does_tick>("get$does_tick", {"prefab"}, "/// Whether voxels of the type receive ticks.\n/// # index:41");
        m.fn<&prefab_does_render>("get$does_render", {"prefab"}, "/// Whether the type has a render handler.\n/// # index:42");
        m.fn<&prefab_does_interact>("get$does_interact", {"prefab"}, "/// Whether the type can be interacted with.\n/// # index:43");
        m.fn<&prefab_lighting>("get$lighting", {"prefab"}, "/// The light value.\n/// # index:44");
        m.fn<&prefab_no_clip>("get$no_clip", {"prefab"}, "/// Whether entities pass through the voxel.\n/// # index:45");
        m.fn<&prefab_replacable_by_growth>("get$replacable_by_growth", {"prefab"},
                                           "/// Whether growth may replace the voxel.\n/// # index:46");
        m.fn<&prefab_pipette>("get$pipette", {"prefab"}, "/// The pipette construct, or nil.\n/// # index:47");
        m.fn<&prefab_break_speed>("get$break_speed", {"prefab"}, "/// The break speed, or nil.\n/// # index:48");
        m.fn<&prefab_colliders>("get$colliders", {"prefab"}, "/// Copies of the collider boxes, in order.\n/// # index:75");
        m.fn<&prefab_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:49");
        m.fn<&prefab_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:50");
        m.fn<&meshed_solid>("get$solid", {"meshed"}, "/// True for the solid cube.\n/// # index:51");
        m.fn<&meshed_eq>("==", {"a", "b"}, "/// True for the same kind with the same texture layers.\n/// # index:52");
        m.fn<&meshed_ne>("!=", {"a", "b"}, "/// The negation of `==`.\n/// # index:53");
        m.fn<&variant_metadata>("get$metadata", {"voxel"},
                                "/// A copy of the variant's metadata; changing it changes no voxel.\n/// # index:56");
        m.fn<&variant_prefab>("get$prefab", {"variant"}, "/// The variant's voxel type.\n/// # index:57");
        m.fn<&variant_rotation>("get$rotation", {"variant"}, "/// The variant's rotation.\n/// # index:58");
        m.fn<&variant_eq>("==", {"a", "b"}, "/// Same type, rotation and metadata.\n/// # index:59");
        m.fn<&variant_ne>("!=", {"a", "b"}, "/// The negation of `==`.\n/// # index:60");

        // Light values.
        m.fn<&script_opaque_light>("opaque_light", {"r", "g", "b"},
                                   "/// The light value of an opaque voxel emitting (r, g, b). Each component counts as\n"
                                   "/// the low byte of min(c, 255). (0, 0, 0) is the builder's default.\n/// # index:61");

        // Inventories.
        const std::string insert_doc =
            "/// Puts the whole stack into the first slot of the voxel's inventory (its \"State:Inventory\")\n"
            "/// that its script allows (on_insert(voxel, location, slot, stack, side, game_state) asked\n"
            "/// for every slot reached; CANCEL refuses) and that can take it: an empty slot, or a stack of\n"
            "/// the same item and metadata with room for all of it. A stack is never split. True when it\n"
            "/// went in and the voxel was written back; false, with nothing changed, when no slot took it,\n"
            "/// the voxel has no inventory or its chunk is not loaded, or when a handler meanwhile broke\n"
            "/// the voxel or changed its inventory.\n";
        // try_insert is registered twice under one name. One registration takes a stack, and the
        // other takes a weak stack naming its item, which gives false when no registered item has
        // that name.
        m.fn<&voxel_actions::try_insert>("try_insert", {"target", "side", "items", "game_state_"},
                                         insert_doc + "/// # index:62");
        m.fn<&voxel_actions::try_insert_weak>("try_insert", {"target", "side", "items", "game_state"},
                                              insert_doc + "/// A weak stack naming no registered item gives false.\n"
                                                           "/// # index:63");

        // Rotations and directions.
        m.fn<&rotation_new>("VoxelRotation", {"val"},
                            "/// The rotation numbered by the low 8 bits of val when below 24 (facing + 6 * turn),\n"
                            "/// Up otherwise.\n/// # index:64");
        m.fn<&rotation_invert>("invert", {"rotation"}, "/// The opposite facing, with the same turn.\n/// # index:65");
        m.fn<&direction_rotate>("rotate", {"direction", "rotation"},
                                "/// The face that this face of an unrotated voxel becomes under the rotation.\n/// # index:66");
        m.fn<&forward>("forward", {"rotation"}, "/// The direction the rotation faces, ignoring its turn.\n/// # index:66");
        m.fn<&direction_reflect>("reflect", {"direction"}, "/// The opposite face.\n/// # index:67");
        m.fn<&direction_offset>("offset", {"direction"}, "/// The unit offset through the face.\n/// # index:68");
        // to_string and to_debug are registered to the same function for both directions and
        // rotations, with no doc text.
        m.fn<&direction_text>("to_string", {"direction"});
        m.fn<&direction_text>("to_debug", {"direction"});
        m.fn<&rotation_text>("to_string", {"rotation"});
        m.fn<&rotation_text>("to_debug", {"rotation"});
        m.fn<&direction_eq>("==", {"a", "b"}, "/// True for the same face.\n/// # index:69");
        m.fn<&direction_ne>("!=", {"a", "b"}, "/// True for different faces.\n/// # index:70");

        // Acting on voxels in the world.
        m.fn<&voxel_actions::try_pull>(
            "try_pull", {"target", "side", "max_items", "game_state_"},
            "/// Takes up to max_items (its low 32 bits) from the first non-empty slot of the voxel's\n"
            "/// inventory that its script lets go (on_extract(voxel, location, slot, stack, side,\n"
            "/// game_state); CANCEL refuses) and gives them as a stack; nil, with nothing changed, when\n"
            "/// no slot gave anything, the voxel has no inventory or its chunk is not loaded, or when a\n"
            "/// handler meanwhile broke the voxel or changed its inventory.\n/// # index:71");
        m.fn<&voxel_actions::send_message>(
            "send_message", {"location", "message_type", "message", "game_state_"},
            "/// Delivers a message to the voxel: on_message(voxel, location, message_type, message,\n"
            "/// game_state). Its answer (ACCEPT when it has no such handler); CANCEL when the chunk is not\n"
            "/// loaded. The message is copied: nil, booleans, numbers, texts, this API's values and tables\n"
            "/// of those, at most 32 tables deep, 65536 values and 16 MiB of text in all. A function, a\n"
            "/// coroutine or a table that contains itself is a script error.\n/// # index:72");
        const std::string place_doc =
            "/// The player's place and break actions, with all their events. Place: the voxel is put\n"
            "/// there (the one replaced is told nothing), its on_place(voxel, location, origin, entity,\n"
            "/// game_state) may CANCEL, which puts the old voxel back; else the loaded face neighbours get\n"
            "/// on_place (+x, +y, +z, -x, -y, -z). Break: breaking air is ACCEPT without events; the voxel's\n"
            "/// on_break may CANCEL; else it becomes air and the neighbours get on_break. Both give CANCEL\n"
            "/// when the chunk is not loaded. `entity` is the one acting, or nil (any other value counts\n"
            "/// as nil).\n/// # index:73";
        m.fn<&voxel_actions::place_voxel>("place_voxel", {"location", "voxel", "entity", "game_state"}, place_doc);
        m.fn<&voxel_actions::break_voxel>("break_voxel", {"location", "entity", "game_state"}, place_doc);
        m.fn<&voxel_actions::interact>("interact", {"location", "entity", "game_state_"},
                                       "/// Delivers an interaction by the entity: on_interact(voxel, location, entity,\n"
                                       "/// game_state). Its answer; ACCEPT when the chunk is not loaded.\n/// # index:74");
        m.fn<&voxel_actions::voxel_entity_transfer>(
            "voxel_entity_transfer", {"clicked_slot", "location", "voxel", "entity", "game_state"},
            "/// One click in a voxel's window between the entity's inventory (inventory 0) and the\n"
            "/// inventory of `voxel`, standing at `location` (inventory 1), with the entity's grab\n"
            "/// (\"State:SelectedSlot\"). The voxel's on_extract and on_insert are asked (side nil) about its\n"
            "/// slots that would lose or receive items; meanwhile the entity cannot be used. True when the\n"
            "/// click moved items and both inventories were written; false when refused, when it only\n"
            "/// released the grab, or when the voxel at the location no longer holds the inventory of\n"
            "/// `voxel` (pass the handler's own voxel).\n/// # index:16");

        // Constants.
        struct Facing {
            const char* name;
            std::uint8_t value;
        };
        // The loop registers 6 × 4 = 24 rotation constants. Turn 0 has no suffix, so UP gives
        // ROT_UP, ROT_UP1, ROT_UP2 and ROT_UP3. By the numbering above, make_rotation(4, 2) for
        // ROT_EAST2 is 4 + 6·2 = 16.
        for (const Facing f : {Facing{"UP", 0}, Facing{"DOWN", 1}, Facing{"EAST", 4}, Facing{"WEST", 5},
                               Facing{"NORTH", 2}, Facing{"SOUTH", 3}})
            for (std::uint8_t turn = 0; turn < 4; ++turn)
                m.constant(std::string("ROT_") + f.name + (turn ? std::to_string(turn) : ""),
                           make_rotation(f.value, turn));
        // The transparent and translucent light values are the raw LIGHT_ constants wrapped in
        // LightValue, the type `lighting` takes.
        m.constant("LIGHT_TRANSPARENT", LightValue{LIGHT_TRANSPARENT});
        m.constant("LIGHT_TRANSLUCENT", LightValue{LIGHT_TRANSLUCENT});
        // The break rates are in breaks per second, as in break_rate's doc. BREAK_RATE_PLANT at
        // 10.0 takes 0.1 s, and BREAK_RATE_ORE at 0.35 takes about 1 / 0.35 ≈ 2.86 s.
        m.constant("BREAK_RATE_PLANT", 10.0);
        m.constant("BREAK_RATE_FRAGILE", 2.2);
        m.constant("BREAK_RATE_COMPONENT", 1.6);
        m.constant("BREAK_RATE_SOFT", 1.1);
        m.constant("BREAK_RATE_MACHINE", 0.7);
        m.constant("BREAK_RATE_HARD", 0.6);
        m.constant("BREAK_RATE_INVENTORY", 0.5);
        m.constant("BREAK_RATE_ORE", 0.35);
        // One SIDE_ constant is registered for each of the six directions, in this listed order.
        for (const VoxelDirection d : {VoxelDirection::Right, VoxelDirection::Left, VoxelDirection::Top,
                                       VoxelDirection::Bottom, VoxelDirection::Front, VoxelDirection::Back}) {
            std::string name = "SIDE_";
            // Only the ASCII letters a–z are upper-cased and every other character is kept, so the
            // name does not depend on the C locale as std::toupper does.
            for (char c : to_string(d)) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            m.constant(name, d);
        }

        // The client side of an interaction (after `interact` in the module's order).
        m.fn<&interacting>("interacting", {"location", "entity", "gui", "client_state"},
                           "/// Client only: lets the voxel at the location in the client's replica draw its part of\n"
                           "/// the entity's interaction: on_interacting(voxel, location, entity, gui, client_state).\n"
                           "/// Its answer; ACCEPT when the replica has no chunk there (no script runs).\n/// # index:74");
        // build() produces the finished table, which the lambda returns to initialize the static
        // `table`.
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
