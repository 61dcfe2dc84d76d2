/*
 * Builds the script module "construct": small free functions wrap the construct and variant
 * builders, identifier creation and comparison, lookup of a loaded construct in the game state's
 * assets, property getters, choice of a variant, and preview, validation and placement of a
 * variant. construct_module registers them once, with their script names, parameter names and doc
 * text, together with the six types and the rotatability constants. Builder functions take the
 * builder by value and return the result of a moved call, so a script gets a changed value back
 * rather than having its own builder altered. Every function that works on a variant goes through
 * variant_ref first, so an empty variant handle becomes a script error before any game or client
 * state is touched.
 */
#include "modules/construct.hpp"

#include <optional>
#include <string>
#include <vector>

#include "modules/client_handles.hpp"
#include "modules/item.hpp"
#include "modules/script_values.hpp"
#include "modules/voxel.hpp"

namespace kest::modules {

namespace {

// The strings are passed on as lvalues in the order the registration below lists them: identifier,
// display name, description, category, icon, then the rotatability.
ConstructBuilder builder_new(std::string identifier, std::string display_name, std::string description,
                             std::string category, std::string icon, ConstructRotatability rotatability) {
    return ConstructBuilder::create(identifier, display_name, description, category, icon, rotatability);
}
// The builder is taken by value and moved into with_variant, so the change is made on this call's
// copy and that copy is returned; cost, priority, voxel and requirement follow the same pattern.
ConstructBuilder variant(ConstructBuilder b, ConstructVariantBuilder v) { return std::move(b).with_variant(std::move(v)); }
ConstructBuilder cost(ConstructBuilder b, WeakItemStack c) { return std::move(b).with_cost(std::move(c)); }
ConstructBuilder priority(ConstructBuilder b, std::int64_t p) { return std::move(b).with_priority(p); }
ConstructVariantBuilder variant_builder_new(VoxelRotation rotation) { return ConstructVariantBuilder::create(rotation); }
ConstructVariantBuilder voxel(ConstructVariantBuilder b, std::int64_t x, std::int64_t y, std::int64_t z,
                              WeakVoxelVariant v) {
    return std::move(b).voxel(x, y, z, std::move(v));
}
ConstructVariantBuilder requirement(ConstructVariantBuilder b, std::int64_t x, std::int64_t y, std::int64_t z,
                                    WeakVoxelVariant v) {
    return std::move(b).requirement(x, y, z, std::move(v));
}

ConstructIdentifier identifier_new(std::string text) { return ConstructIdentifier(std::move(text)); }
// Read access to the game state lasts only for the lookup statement; the returned handle keeps the
// construct alive after access is released.
std::optional<ConstructHandle> get_construct(const GameStateHandle& game_state, ConstructIdentifier identifier) {
    auto construct = game_state.read()->assets->get_construct(identifier);
    // An empty handle is turned into nullopt so the script receives nil rather than an empty
    // Construct value.
    if (!construct) return std::nullopt;
    return construct;
}
// Each getter returns a copy of the field (costs copies the whole vector of stacks), so a script
// cannot change the loaded construct through what it gets back.
TextureIdentifier icon(const ConstructHandle& c) { return deref(c).icon; }
ConstructIdentifier identifier(const ConstructHandle& c) { return deref(c).identifier; }
std::string name(const ConstructHandle& c) { return deref(c).name; }
std::vector<ItemStack> costs(const ConstructHandle& c) { return deref(c).costs; }
std::string description(const ConstructHandle& c) { return deref(c).description; }
// Registered as == and != below; identifier_ne negates the same == so the two answers always
// disagree.
bool identifier_eq(const ConstructIdentifier& a, ConstructIdentifier b) { return a == b; }
bool identifier_ne(const ConstructIdentifier& a, ConstructIdentifier b) { return !(a == b); }

// Full rotatability and unusable face offsets choose no rotation: the answer is nil, as for a
// rotation the construct has no variant for.
std::optional<ConstructVariantHandle> get_variant(const ConstructHandle& c, math::Vec2 heading, VoxelLocation face_offset,
                                                  bool flipped) {
    // As in get_construct, an empty handle becomes nullopt so the script gets nil and never holds
    // an empty ConstructVariant.
    auto v = deref(c).get_variant(heading, face_offset, flipped);
    if (!v) return std::nullopt;
    return v;
}

// The one check that render, validate and place rely on: an empty handle throws ScriptError with
// this text instead of being dereferenced.
const ConstructVariant& variant_ref(const ConstructVariantHandle& v) {
    if (!v) throw ScriptError("empty ConstructVariant handle");
    return *v;
}

// Turns a validation or placement outcome into the script's answer: no failure gives nil, a
// failure gives its text.
std::optional<std::string> text_of(const std::optional<ConstructFailure>& failure) {
    if (!failure) return std::nullopt;
    return failure->to_text();
}

// The preview goes into the client's queue of voxel drawings for this frame; the replica is only
// read.
void render(const ConstructVariantHandle& construct_variant, VoxelLocation location, ClientStateHandle client_state) {
    // The handle is checked before the client is locked, so an empty handle throws without write
    // access ever being taken.
    const ConstructVariant& v = variant_ref(construct_variant);
    // Write access is held for the whole render because the preview is appended to render_commands
    // while the client's game state is read through the same access.
    auto client = client_state.write();
    v.render(location, client->game_state(), client->render_commands);
}

std::optional<std::string> validate(const ConstructVariantHandle& construct_variant, VoxelLocation location,
                                    GameStateHandle game_state) {
    // The read guard gs lives until the function returns, so the state cannot change between the
    // checks validate makes.
    const ConstructVariant& v = variant_ref(construct_variant);
    auto gs = game_state.read();
    return text_of(v.validate(location, *gs));
}

// Validation holds the game state only while it looks; every placement runs its handlers with no
// access held.
std::optional<std::string> place(const ConstructVariantHandle& construct_variant, VoxelLocation location,
                                 EntityHandle entity, GameStateHandle game_state) {
    // The cells are passed rather than read or write guards, so place takes whatever access it
    // needs itself, around each step.
    const ConstructVariant& v = variant_ref(construct_variant);
    return text_of(v.place(location, entity.cell, game_state.cell));
}

}  // namespace

// The table is built on the first call only; the function-local static is initialised once, even
// with concurrent callers, and every later call returns the same table.
const ModuleTable& construct_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("construct", "/// Construct");
        m.type<ConstructHandle>();
        m.type<ConstructVariantHandle>();
        m.type<ConstructBuilder>();
        m.type<ConstructVariantBuilder>();
        m.type<ConstructIdentifier>();
        m.type<ConstructRotatability>();

        // The parameter names are given in the order of the wrapped C++ function's parameters.
        m.fn<&builder_new>("ConstructBuilder",
                           {"identifier", "display_name", "description", "category", "icon", "rotatability"},
                           "/// A new construct for `mod_data:add`, with no variants, no costs and priority 0.\n"
                           "/// Builder functions return a changed copy: chain them or assign the result.\n/// # index:1");
        m.fn<&variant>("variant", {"builder", "variant"},
                       "/// Appends a placement variant; a construct needs one per rotation it can be placed in.\n"
                       "/// # index:2");
        m.fn<&cost>("cost", {"builder", "cost"}, "/// Appends an item stack to the costs.\n/// # index:3");
        m.fn<&priority>("priority", {"builder", "priority"}, "/// Sets the build menu's display priority.\n/// # index:3");
        m.fn<&variant_builder_new>("ConstructVariantBuilder", {"rotation"},
                                   "/// A placement variant for the rotation, with no voxels and no requirements.\n/// # index:4");
        m.fn<&voxel>("voxel", {"builder", "x", "y", "z", "variant"},
                     "/// Sets the voxel placed at the offset (x, y, z), replacing one set there before.\n/// # index:5");
        m.fn<&requirement>("requirement", {"builder", "x", "y", "z", "variant"},
                           "/// Adds an acceptable voxel at the offset: one of them (same type, rotation and metadata)\n"
                           "/// must already stand there.\n/// # index:6");
        m.fn<&identifier_new>("ConstructIdentifier", {"identifier"}, "/// The identifier of a construct.\n/// # index: 7");
        m.fn<&get_construct>("get_construct", {"game_state", "identifier"},
                             "/// The loaded construct with that identifier, or nil.\n/// # index: 8");
        m.fn<&icon>("get$icon", {"construct"}, "/// The icon's texture identifier.\n/// # index:9");
        m.fn<&identifier>("get$identifier", {"construct"}, "/// The construct's identifier.\n/// # index:10");
        m.fn<&name>("get$name", {"construct"}, "/// The display name.\n/// # index:11");
        m.fn<&costs>("get$costs", {"construct"}, "/// Copies of the cost stacks; an empty array means free.\n/// # index:12");
        m.fn<&description>("get$description", {"construct"}, "/// The description.\n/// # index:13");
        m.fn<&identifier_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:14");
        m.fn<&identifier_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:15");
        m.fn<&get_variant>("get_variant", {"construct", "heading", "face_offset", "flipped"},
                           "/// The variant to place for the view: by the rotatability, the heading's x angle in\n"
                           "/// degrees (compass), or the unit offset of the face aimed at (cardinal); flipped turns it\n"
                           "/// round. nil when the construct has no variant for that rotation.\n/// # index:16");
        m.fn<&render>("render", {"construct_variant", "location", "client_state"},
                      "/// Client only: queues this frame's preview of the variant with its origin at the\n"
                      "/// location, each voxel tinted by what stands there now (free, occupied, not loaded) and\n"
                      "/// each unmet requirement shown as a warning voxel.\n/// # index:17");
        m.fn<&validate>("validate", {"construct_variant", "location", "game_state"},
                        "/// nil when the variant may be placed with its origin at the location, else why not:\n"
                        "/// \"x, y, z - reason\" with the failing cell's offset. Changes nothing.\n/// # index:18");
        m.fn<&place>("place", {"construct_variant", "location", "entity", "game_state"},
                     "/// Validates, then places every voxel with the player's place action (with its events),\n"
                     "/// the entity as the placer. nil when placed; else the validation's text, or, when a\n"
                     "/// voxel's on_place refused, \"x, y, z - Failed to place voxel.\" with that cell's absolute\n"
                     "/// location, after every voxel this call placed was set back as it was.");

        // The four rotatability values are exposed as constants so scripts can pass them to
        // ConstructBuilder.
        m.constant("ROT_NONE", ConstructRotatability::None);
        m.constant("ROT_COMPASS", ConstructRotatability::Compass);
        m.constant("ROT_CARDINAL", ConstructRotatability::Cardinal);
        m.constant("ROT_FULL", ConstructRotatability::Full);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
