/*
 * Tests turning construct builders into constructs, choosing a construct's rotation, and checking,
 * placing and previewing construct variants in a world. A ConstructBuilder holds weak voxel
 * variants, requirements and item costs. to_construct resolves them against the voxel prefab and
 * item registries into a Construct whose variants are keyed by rotation. choose_rotation and
 * get_variant pick one variant from the rotatability, a heading angle, a face and a flip flag.
 * Against a GameStateCell, a variant validates its cells, places its voxels while the installed
 * event sink sees each Place event, undoes everything when one is cancelled, and appends tinted
 * preview commands.
 */
#include "assets/construct.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "assets/voxel_event.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "support/test_world.hpp"

namespace kest {
// Lets gtest print a ConstructFailure in a failed expectation as its quoted to_text form, instead
// of raw bytes.
void PrintTo(const ConstructFailure& f, std::ostream* os) { *os << '"' << f.to_text() << '"'; }
}  // namespace kest

using namespace kest;
using namespace kest::test;

namespace {

// Builds a container holding one i64 entry. The tests use it to make variants that differ from the
// plain ones only in metadata.
MetaDataContainer meta(std::string key, std::int64_t value) {
    MetaDataContainer m;
    m.set(std::move(key), MetaData::i64(value));
    return m;
}

// Gives the prefab identifier text of a resolved variant, or "<null>" for an empty handle, so
// checks and recorded events read as names.
std::string id_of(const VoxelVariantHandle& v) { return v ? v->prefab->identifier.identifier() : "<null>"; }

// ---------------------------------------------------------------------------------------------
// Conversion

struct ConversionContent : WorldContent {
    // Registers two items in a registry of its own, apart from assets.items. The conversion tests
    // pass it explicitly, and the second test copies it into the assets before using the Assets
    // overload.
    ConversionContent() {
        items.emplace(ItemIdentifier("Plank:Test"), std::make_shared<const ItemPrefab>(
                                                        ItemBuilder::create("Plank:Test", "Plank", "", "plank").to_prefab()));
        items.emplace(ItemIdentifier("Nail:Test"), std::make_shared<const ItemPrefab>(
                                                       ItemBuilder::create("Nail:Test", "Nail", "", "nail").to_prefab()));
    }
    ItemRegistry items;
};

// Builder input and resolved output are compared one rule at a time. A repeated offset replaces
// its voxel in place. Unregistered voxels are dropped. Requirement members at one cell collect in
// order, with equal members merged.
TEST(ConstructConversion, ResolvesVariantsCellsAndCosts) {
    ConversionContent content;

    auto first_up = ConstructVariantBuilder::create(VoxelRotation::Up).voxel(0, 0, 0, WeakVoxelVariant("Dirt:Test"));
    // (0, 2, 0) is set twice. The Sign replaces the Stone but keeps the first slot, which is why
    // it is voxels[0] after conversion.
    auto second_up = ConstructVariantBuilder::create(VoxelRotation::Up)
                         .voxel(0, 2, 0, WeakVoxelVariant("Stone:Test", VoxelRotation::East))
                         .voxel(1, 0, 0, WeakVoxelVariant("Missing:Test"))  // left out
                         .voxel(0, 1, 0, WeakVoxelVariant("Dirt:Test"))
                         .voxel(0, 2, 0, WeakVoxelVariant(VoxelIdentifier("Sign:Test"), VoxelRotation::Up,
                                                          meta("Text", 3)))  // replaces in place
                         .requirement(0, -1, 0, WeakVoxelVariant("Stone:Test"))
                         .requirement(0, -1, 0, WeakVoxelVariant("Missing:Test"))
                         .requirement(0, -1, 0, WeakVoxelVariant("Stone:Test"))  // equal member dropped
                         .requirement(0, -1, 0, WeakVoxelVariant("Stone:Test", VoxelRotation::East))
                         .requirement(0, -1, 0, WeakVoxelVariant(VoxelIdentifier("Stone:Test"), VoxelRotation::Up,
                                                                 meta("Hard", 1)))
                         .requirement(5, 0, 0, WeakVoxelVariant("Missing:Test"))
                         .requirement(5, 0, 0, WeakVoxelVariant("Gone:Test"));
    auto north = ConstructVariantBuilder::create(VoxelRotation::North).voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"));

    MetaDataContainer nail_meta = meta("Length", 4);
    // Up is added twice. The second Up variant replaces the first one whole, so first_up's cell
    // (0, 0, 0) does not survive.
    const auto builder = ConstructBuilder::create("Shed:Test", "Shed", "A small shed", "Buildings", "shed_icon",
                                                  ROT_CARDINAL)
                             .with_variant(first_up)
                             .with_variant(north)
                             .with_variant(second_up)
                             .with_cost(WeakItemStack{ItemIdentifier("Plank:Test"), 12, {}})
                             .with_cost(WeakItemStack{ItemIdentifier("Nail:Test"), 30, nail_meta})
                             .with_priority(-7);

    // Stdout is captured so that the test can prove that leaving out unregistered voxels prints
    // nothing.
    testing::internal::CaptureStdout();
    auto result = builder.to_construct(content.assets.voxel_prefabs, content.items);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // unregistered voxels are left out silently
    ASSERT_TRUE(std::holds_alternative<Construct>(result)) << std::get<std::string>(result);
    const Construct& c = std::get<Construct>(result);

    EXPECT_EQ(c.identifier, ConstructIdentifier("Shed:Test"));
    EXPECT_EQ(c.name, "Shed");
    EXPECT_EQ(c.description, "A small shed");
    EXPECT_EQ(c.category, "Buildings");
    EXPECT_EQ(c.icon, TextureIdentifier("shed_icon"));
    EXPECT_EQ(c.rotatability, ROT_CARDINAL);
    EXPECT_EQ(c.priority, -7);

    ASSERT_EQ(c.costs.size(), 2u);
    // Costs keep the with_cost order and hold the registry's own prefab pointer, not a copy.
    EXPECT_EQ(c.costs[0].item, content.items.at(ItemIdentifier("Plank:Test")));
    EXPECT_EQ(c.costs[0].quantity, 12u);
    EXPECT_EQ(c.costs[1].item, content.items.at(ItemIdentifier("Nail:Test")));
    EXPECT_EQ(c.costs[1].quantity, 30u);
    EXPECT_EQ(c.costs[1].metadata, nail_meta);

    // The later Up variant replaced the earlier one.
    ASSERT_EQ(c.variants.size(), 2u);
    const auto up = c.variant(VoxelRotation::Up);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->rotation, VoxelRotation::Up);
    ASSERT_EQ(up->voxels.size(), 2u);  // (1, 0, 0) named no registered voxel
    EXPECT_EQ(up->voxels[0].offset, (VoxelLocation{0, 2, 0}));
    // Handles are compared with the ones content.variant hands out. Equality therefore means
    // conversion returned the same shared variant for equal identifier, rotation and metadata.
    EXPECT_EQ(up->voxels[0].voxel, content.variant("Sign:Test", VoxelRotation::Up, meta("Text", 3)));  // interned
    EXPECT_EQ(up->voxels[1].offset, (VoxelLocation{0, 1, 0}));
    EXPECT_EQ(up->voxel_at({1, 0, 0}), nullptr);
    EXPECT_EQ(up->voxel_at({0, 0, 0}), nullptr);  // the replaced variant's cell

    const auto* below = up->requirement_at({0, -1, 0});
    ASSERT_NE(below, nullptr);
    // Five members go in. The equal Stone was already dropped in the builder, and the unregistered
    // Missing is dropped in conversion, so 5 - 1 - 1 = 3 stay, in insertion order.
    ASSERT_EQ(below->size(), 3u);
    EXPECT_EQ((*below)[0], content.variant("Stone:Test"));
    EXPECT_EQ((*below)[1], content.variant("Stone:Test", VoxelRotation::East));
    EXPECT_EQ((*below)[2], content.variant("Stone:Test", VoxelRotation::Up, meta("Hard", 1)));
    // A cell whose members are all unregistered is kept as an empty list, not removed. Validation
    // later reports it as unmet.
    const auto* nothing_fits = up->requirement_at({5, 0, 0});
    ASSERT_NE(nothing_fits, nullptr);
    EXPECT_TRUE(nothing_fits->empty());

    EXPECT_EQ(id_of(*c.variant(VoxelRotation::North)->voxel_at({0, 0, 0})), "Lamp:Test");

    // Conversion works on its own copy: the builder is left as it was and converts again.
    EXPECT_EQ(builder.variants.size(), 3u);
    EXPECT_EQ(builder.variants[2].voxels.size(), 3u);
    EXPECT_EQ(builder.variants[2].requirements.find({0, -1, 0})->size(), 4u);
}

// Three costs are added and two are unknown. The error names only Glue, so conversion stops at the
// first unresolved cost.
TEST(ConstructConversion, MissingCostItemFailsNamingItemAndConstruct) {
    ConversionContent content;
    auto builder = ConstructBuilder::create("Shed:Test", "Shed", "", "Buildings", "icon", ROT_NONE)
                       .with_cost(WeakItemStack{ItemIdentifier("Plank:Test"), 1, {}})
                       .with_cost(WeakItemStack{ItemIdentifier("Glue:Test"), 1, {}})
                       .with_cost(WeakItemStack{ItemIdentifier("Tar:Test"), 1, {}});
    auto result = builder.to_construct(content.assets.voxel_prefabs, content.items);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "Failed to find item definition 'Glue:Test' for 'Shed:Test'");

    // A free construct with no variants converts; through Assets the items come from its registry.
    content.assets.items = content.items;
    // The Assets overload takes its items from assets.items, which is why the registry was copied
    // in just above.
    auto free = ConstructBuilder::create("Marker:Test", "Marker", "", "Misc", "icon", ROT_NONE).to_construct(content.assets);
    ASSERT_TRUE(std::holds_alternative<Construct>(free));
    EXPECT_TRUE(std::get<Construct>(free).costs.empty());
    EXPECT_TRUE(std::get<Construct>(free).variants.empty());
}

// ---------------------------------------------------------------------------------------------
// Choosing the variant

TEST(ConstructRotation, ChooseRotationTable) {
    // NaN and the infinities are checked against the rule that the angle is first turned into an
    // integer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        ConstructRotatability rot;
        double angle;
        VoxelLocation face;
        bool flipped;
        std::optional<VoxelRotation> expected;
    };
    using R = VoxelRotation;
    // ROT_NONE always gives Up. For ROT_COMPASS the rows show the angle rounded half away from
    // zero, reduced modulo 360 and binned: 45 to 134 Up1, 135 to 224 Up, 225 to 314 Up3, the rest
    // Up2. Flipped adds 180. ROT_CARDINAL maps a unit face vector to its direction, and flipped to
    // the opposite one. A zero, diagonal or longer face, ROT_FULL and out-of-range values give
    // nullopt.
    const std::vector<Row> rows = {
        {ROT_NONE, 123.0, {0, 0, 0}, true, R::Up},
        {ROT_NONE, nan, {5, 5, 5}, false, R::Up},
        {ROT_COMPASS, 0.0, {}, false, R::Up2},
        {ROT_COMPASS, 90.0, {}, false, R::Up1},
        {ROT_COMPASS, 180.0, {}, false, R::Up},
        {ROT_COMPASS, 270.0, {}, false, R::Up3},
        {ROT_COMPASS, -90.0, {}, false, R::Up3},
        {ROT_COMPASS, 0.0, {}, true, R::Up},
        {ROT_COMPASS, 90.0, {}, true, R::Up3},
        {ROT_COMPASS, 44.4, {}, false, R::Up2},
        {ROT_COMPASS, 44.5, {}, false, R::Up1},  // rounds half away from zero to 45
        {ROT_COMPASS, 405.0, {}, false, R::Up1},
        {ROT_COMPASS, 45.0, {}, false, R::Up1},
        {ROT_COMPASS, -45.0, {}, false, R::Up2},
        {ROT_COMPASS, -45.5, {}, false, R::Up3},  // -46
        {ROT_COMPASS, nan, {}, false, R::Up2},    // NaN counts as 0
        // Large angles reduce exactly: 1e18 = 360k + 280, -1e18 = 360k' + 80.
        {ROT_COMPASS, 1e18, {}, false, R::Up3},
        {ROT_COMPASS, -1e18, {}, false, R::Up1},
        // Saturated to the integer limits without overflowing: 2^63 - 1 = 360k + 7, -2^63 = 360k' + 352.
        {ROT_COMPASS, inf, {}, false, R::Up2},
        {ROT_COMPASS, 1e300, {}, false, R::Up2},
        {ROT_COMPASS, -inf, {}, true, R::Up},
        {ROT_CARDINAL, 0.0, {0, 1, 0}, false, R::Up},
        {ROT_CARDINAL, 0.0, {0, 1, 0}, true, R::Down},
        {ROT_CARDINAL, 0.0, {0, -1, 0}, false, R::Down},
        {ROT_CARDINAL, 0.0, {1, 0, 0}, false, R::East},
        {ROT_CARDINAL, 0.0, {1, 0, 0}, true, R::West},
        {ROT_CARDINAL, 0.0, {-1, 0, 0}, false, R::West},
        {ROT_CARDINAL, 0.0, {0, 0, 1}, false, R::North},
        {ROT_CARDINAL, 0.0, {0, 0, -1}, false, R::South},
        {ROT_CARDINAL, 0.0, {0, 0, -1}, true, R::North},
        {ROT_CARDINAL, 0.0, {0, 0, 0}, false, std::nullopt},
        {ROT_CARDINAL, 0.0, {1, 1, 0}, false, std::nullopt},
        {ROT_CARDINAL, 0.0, {2, 0, 0}, false, std::nullopt},
        {ROT_FULL, 0.0, {0, 1, 0}, false, std::nullopt},
        {static_cast<ConstructRotatability>(9), 0.0, {0, 1, 0}, false, std::nullopt},
    };
    // Each row gets a trace line with its inputs so that a failing row can be told apart.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.rot) << " angle " << row.angle << " face " << row.face.x << ","
                                        << row.face.y << "," << row.face.z << " flipped " << row.flipped);
        EXPECT_EQ(choose_rotation(row.rot, row.angle, row.face, row.flipped), row.expected);
    }
}

// get_variant returns the stored variant for the chosen rotation, or null when no variant is
// stored under that rotation.
TEST(ConstructRotation, GetVariantGivesNothingWithoutAVariantForTheRotation) {
    Construct c;
    c.rotatability = ROT_COMPASS;
    auto up = std::make_shared<ConstructVariant>();
    auto up2 = std::make_shared<ConstructVariant>();
    up2->rotation = VoxelRotation::Up2;
    c.variants = {{VoxelRotation::Up, up}, {VoxelRotation::Up2, up2}};
    // An angle of 0 selects Up2, as in the table, whatever the second component holds.
    EXPECT_EQ(c.get_variant({0.0, 77.0}, {}, false), up2);  // the second heading component is ignored
    EXPECT_EQ(c.get_variant({180.0, 0.0}, {}, false), up);
    // 90 selects Up1, and there is no Up1 variant, so the result is null rather than a fallback.
    EXPECT_EQ(c.get_variant({90.0, 0.0}, {}, false), nullptr);

    c.rotatability = ROT_NONE;
    // Under ROT_NONE the angle, face and flip are ignored and Up is always taken.
    EXPECT_EQ(c.get_variant({90.0, 0.0}, {3, 3, 3}, true), up);
    c.variants.erase(VoxelRotation::Up);
    EXPECT_EQ(c.get_variant({0.0, 0.0}, {}, false), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Validation, placement and preview against a world

// One loaded chunk at the origin (cells 0..31); everything else is unloaded.
class ConstructWorld : public ::testing::Test {
protected:
    // Registers the Warning voxel that preview requirement markers use. It then lays out fixed
    // cells: three Stone kinds at y = 4 under (5..7, 5, 5), Dirt at (8, 5, 5), and two non-plain
    // airs at (9, 5, 5) and (10, 5, 5).
    ConstructWorld() {
        content.add_voxel(voxel_builder("Warning:Kestrunia"));
        World world("Constructs", 1);
        Chunk& chunk = add_chunk(world, content, {0, 0, 0});
        chunk.set_voxel(5, 4, 5, content.variant("Stone:Test"));
        chunk.set_voxel(6, 4, 5, content.variant("Stone:Test", VoxelRotation::East));
        chunk.set_voxel(7, 4, 5, content.variant("Stone:Test", VoxelRotation::Up, meta("Hard", 1)));
        chunk.set_voxel(8, 5, 5, content.variant("Dirt:Test"));
        // Air with a rotation and with metadata still counts as free.
        chunk.set_voxel(9, 5, 5, content.variant("Air:Kestrunia", VoxelRotation::North));
        chunk.set_voxel(10, 5, 5, content.variant("Air:Kestrunia", VoxelRotation::Up, meta("Wind", 2)));
        // The game state gets its own Assets built from content.assets. Later edits to
        // content.assets reach it only if they are assigned again, as the Lua test does.
        gs = make_game_state(std::move(world), std::make_shared<const Assets>(content.assets));
    }

    // Names the voxel at a cell. Only used on cells of the loaded chunk.
    std::string at(VoxelLocation l) { return id_of(gs.borrow()->world.get_voxel(l).value()); }
    // The saved world bytes serve as a fingerprint, so undo checks compare the world byte for
    // byte.
    std::vector<std::uint8_t> body() { return gs.borrow()->world.save(); }

    // A variant resolved through the real conversion.
    ConstructVariantHandle convert(ConstructVariantBuilder vb) {
        // Wraps the variant in a ROT_NONE construct, converts it through the fixture's assets and
        // takes the Up variant. std::get throws if the conversion failed.
        auto result = ConstructBuilder::create("Test:Test", "Test", "", "Test", "icon", ROT_NONE)
                          .with_variant(std::move(vb))
                          .to_construct(content.assets);
        return std::get<Construct>(result).variant(VoxelRotation::Up);
    }

    WorldContent content;
    GameStateCell gs;
};

// Each row places one variant at an origin. A validation failure reports the offset within the
// variant, not the absolute cell.
TEST_F(ConstructWorld, ValidationTable) {
    const WeakVoxelVariant stone("Stone:Test");
    const WeakVoxelVariant lamp("Lamp:Test");
    const WeakVoxelVariant hard_stone(VoxelIdentifier("Stone:Test"), VoxelRotation::Up, meta("Hard", 1));
    using VB = ConstructVariantBuilder;
    struct Row {
        const char* name;
        VB variant;
        VoxelLocation location;
        std::optional<ConstructFailure> expected;
    };
    // Builds the expected failure for a row from the reported offset and the message.
    auto fail = [](VoxelLocation cell, std::string message) { return ConstructFailure{cell, std::move(message)}; };
    // Messages list identifiers only, joined by ", ". A required hard_stone therefore appears as
    // plain Stone:Test.
    const std::string needs_stone = "Needs one of: Stone:Test";
    const std::vector<Row> rows = {
        {"empty variant", VB::create(VoxelRotation::Up), {1000, 0, 0}, std::nullopt},
        {"fits on stone", VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp).voxel(0, 1, 0, lamp).requirement(0, -1, 0, stone),
         {5, 5, 5}, std::nullopt},
        {"air with rotation or metadata is free",
         VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp).voxel(1, 0, 0, lamp), {9, 5, 5}, std::nullopt},
        {"occupied", VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp).voxel(0, 1, 0, lamp), {8, 4, 5},
         fail({0, 1, 0}, "Area occupied!")},
        {"voxel cell outside the loaded chunk", VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp), {0, 0, -1},
         fail({0, 0, 0}, "Outside of world boundaries.")},
        {"negative offset into an unloaded chunk", VB::create(VoxelRotation::Up).voxel(-1, 0, 0, lamp), {0, 3, 3},
         fail({-1, 0, 0}, "Outside of world boundaries.")},
        {"requirement outside", VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp).requirement(0, -1, 0, stone),
         {3, 0, 3}, fail({0, -1, 0}, "Outside of world boundaries.")},
        {"requirement on air", VB::create(VoxelRotation::Up).voxel(0, 0, 0, lamp).requirement(0, -1, 0, stone),
         {3, 3, 3}, fail({0, -1, 0}, needs_stone)},
        {"requirement with a different rotation", VB::create(VoxelRotation::Up).requirement(0, -1, 0, stone), {6, 5, 5},
         fail({0, -1, 0}, needs_stone)},
        {"requirement with different metadata", VB::create(VoxelRotation::Up).requirement(0, -1, 0, stone), {7, 5, 5},
         fail({0, -1, 0}, needs_stone)},
        {"requirement needing metadata met", VB::create(VoxelRotation::Up).requirement(0, -1, 0, hard_stone),
         {7, 5, 5}, std::nullopt},
        {"requirement needing metadata on plain stone",
         VB::create(VoxelRotation::Up).requirement(0, -1, 0, hard_stone).requirement(0, -1, 0, lamp), {5, 5, 5},
         fail({0, -1, 0}, "Needs one of: Stone:Test, Lamp:Test")},
        {"any one member suffices",
         VB::create(VoxelRotation::Up).requirement(0, -1, 0, lamp).requirement(0, -1, 0, WeakVoxelVariant("Stone:Test", VoxelRotation::East)),
         {6, 5, 5}, std::nullopt},
        {"requirement of unregistered voxels only", VB::create(VoxelRotation::Up).requirement(1, 1, 1, WeakVoxelVariant("Missing:Test")),
         {5, 5, 5}, fail({1, 1, 1}, "Needs one of: ")},
        {"voxel cells are tested before requirement cells",
         VB::create(VoxelRotation::Up).requirement(0, 0, 0, stone).voxel(0, -1, 0, lamp), {5, 5, 5},
         fail({0, -1, 0}, "Area occupied!")},
    };
    // Rows are worked through: occupied has origin (8, 4, 5), so offset (0, 1, 0) lands on the
    // Dirt at (8, 5, 5). Requirement outside has (3, 0, 3) + (0, -1, 0) = (3, -1, 3), which is
    // unloaded. Requirement matches need the exact rotation and metadata.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row converts its builder afresh, so that rows never share a resolved variant.
        const auto variant = convert(row.variant);
        EXPECT_EQ(variant->validate(row.location, gs), row.expected);
    }
}

// The failure text is the cell as "x, y, z", then " - ", then the message. The full int64 range is
// printed without clipping.
TEST(ConstructFailureText, FormatsCellThenMessage) {
    EXPECT_EQ((ConstructFailure{{0, 1, 0}, "Area occupied!"}.to_text()), "0, 1, 0 - Area occupied!");
    EXPECT_EQ((ConstructFailure{{-12, 3, std::numeric_limits<std::int64_t>::min()}, "Failed to place voxel."}.to_text()),
              "-12, 3, -9223372036854775808 - Failed to place voxel.");
}

// Offsets and origin add with two's-complement wrap. (-2^63) + (-2^63 + 3) = -2^64 + 3, which
// wraps to 3 on the loaded chunk.
TEST_F(ConstructWorld, OffsetsWrapAroundTheCoordinateRange) {
    // The placement location near the top of the range: the offset wraps onto the loaded chunk.
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up).voxel(
        std::numeric_limits<std::int64_t>::min(), 0, 0, WeakVoxelVariant("Lamp:Test")));
    const VoxelLocation location{std::numeric_limits<std::int64_t>::min() + 3, 3, 3};
    EXPECT_EQ(variant->validate(location, gs), std::nullopt);
    EXPECT_EQ(variant->place(location, std::nullopt, gs), std::nullopt);
    EXPECT_EQ(at({3, 3, 3}), "Lamp:Test");
}

// Records voxel Place events and cancels the one at `cancel_at`.
class PlaceSink final : public EventSink {
public:
    // One Place event as received: the voxel, the cell the event fired at, the placement origin it
    // carries and the optional entity.
    struct Seen {
        std::string voxel;
        VoxelLocation at;
        VoxelLocation origin;
        std::optional<EntityCell> entity;
    };
    std::vector<Seen> seen;
    // Origin cell whose Place event gets a cancel reply.
    std::optional<VoxelLocation> cancel_at;
    // Runs once, on the first event fired at its own origin. std::exchange clears it before the
    // call, so re-entrant events cannot run it twice.
    std::function<void(const GameStateCell&)> on_first_place;

    bool voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                     const GameStateCell& gs) override {
        // Only Place events are recorded. Any other kind gets false, which leaves it alone.
        const auto* p = std::get_if<VoxelEvent::Place>(&event.kind);
        if (!p) return false;
        if (location == p->origin && on_first_place) std::exchange(on_first_place, nullptr)(gs);
        seen.push_back({id_of(voxel), location, p->origin, p->entity});
        // True is the cancel reply. It is only given for the event fired at the placed cell
        // itself, never for the neighbour notifications that carry another origin.
        return location == p->origin && cancel_at && location == *cancel_at;
    }
    // Entity events are not part of these tests and are never cancelled.
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent&,
                      const GameStateCell&) override {
        return false;
    }
};

// Placement writes voxels in variant order, passes the placer to every event and leaves
// requirement cells untouched.
TEST_F(ConstructWorld, PlacementWritesEveryVoxelInOrderAsThePlacer) {
    PlaceSink sink;
    ScopedEventSink scoped(sink);
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"))
                                     .voxel(0, 1, 0, WeakVoxelVariant("Glass:Test"))
                                     .requirement(0, -1, 0, WeakVoxelVariant("Stone:Test")));
    // The placer is wrapped in a cell so that same_cell can compare it with the entity each event
    // carries.
    const EntityCell placer = EntityCell::make(content.entity_at({1, 2, 3}));
    ASSERT_EQ(variant->place({5, 5, 5}, placer, gs), std::nullopt);
    EXPECT_EQ(at({5, 5, 5}), "Lamp:Test");
    EXPECT_EQ(at({5, 6, 5}), "Glass:Test");
    EXPECT_EQ(at({5, 4, 5}), "Stone:Test");  // requirements are only looked at

    std::vector<VoxelLocation> placed;
    for (const auto& s : sink.seen) {
        ASSERT_TRUE(s.entity && s.entity->same_cell(placer));
        if (s.at == s.origin) placed.push_back(s.at);
    }
    EXPECT_EQ(placed, (std::vector<VoxelLocation>{{5, 5, 5}, {5, 6, 5}}));
    // Each of the 2 placed voxels fires its own event plus one per neighbour. All six neighbours
    // of (5, 5, 5) and (5, 6, 5) are loaded, so 2 × (1 + 6) = 14.
    EXPECT_EQ(sink.seen.size(), 14u);  // each voxel and its six loaded neighbours

    // Placed again: the cells are taken now.
    EXPECT_EQ(variant->place({5, 5, 5}, placer, gs), (ConstructFailure{{0, 0, 0}, "Area occupied!"}));
}

// Placement validates first. On failure it returns the same result, fires no events and writes
// nothing.
TEST_F(ConstructWorld, FailedValidationPlacesNothing) {
    PlaceSink sink;
    ScopedEventSink scoped(sink);
    const auto before = body();
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"))
                                     .voxel(0, 1, 0, WeakVoxelVariant("Lamp:Test"))
                                     .requirement(0, -1, 0, WeakVoxelVariant("Dirt:Test")));
    const auto expected = variant->validate({5, 5, 5}, gs);
    // Offset (0, -1, 0) from (5, 5, 5) is (5, 4, 5), which holds Stone, so the Dirt requirement is
    // unmet.
    ASSERT_EQ(expected, (ConstructFailure{{0, -1, 0}, "Needs one of: Dirt:Test"}));
    EXPECT_EQ(variant->place({5, 5, 5}, std::nullopt, gs), expected);
    EXPECT_TRUE(sink.seen.empty());
    EXPECT_EQ(body(), before);

    // Nothing to place and nothing required: succeeds and changes nothing.
    EXPECT_EQ(convert(ConstructVariantBuilder::create(VoxelRotation::Up))->place({5, 5, 5}, std::nullopt, gs), std::nullopt);
    EXPECT_EQ(body(), before);
}

// From origin (9, 5, 5) the voxels go to x = 9..12. The sink cancels at x = 11, so placement stops
// there and must restore x = 9 and x = 10.
TEST_F(ConstructWorld, CancelledPlacementIsUndoneByteForByte) {
    PlaceSink sink;
    ScopedEventSink scoped(sink);
    // The first two cells replace air that carries a rotation and metadata: undoing with plain air
    // would change the world.
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"))
                                     .voxel(1, 0, 0, WeakVoxelVariant("Sign:Test"))
                                     .voxel(2, 0, 0, WeakVoxelVariant("Glass:Test"))
                                     .voxel(3, 0, 0, WeakVoxelVariant("Dirt:Test")));
    const auto before = body();
    sink.cancel_at = VoxelLocation{11, 5, 5};
    // A placement failure carries the absolute cell of the cancelled voxel, unlike validation,
    // which reports the offset.
    EXPECT_EQ(variant->place({9, 5, 5}, std::nullopt, gs), (ConstructFailure{{11, 5, 5}, "Failed to place voxel."}));
    EXPECT_EQ(body(), before);
    // The exact rotated-air handle comes back, not plain air.
    EXPECT_EQ(gs.borrow()->world.get_voxel({9, 5, 5}).value(), content.variant("Air:Kestrunia", VoxelRotation::North));
    EXPECT_EQ(at({12, 5, 5}), "Air:Kestrunia");  // never placed
    // Stopped at the cancelled cell: the fourth voxel was never asked.
    for (const auto& s : sink.seen) EXPECT_NE(s.at, (VoxelLocation{12, 5, 5}));

    // Ticking and render sets come back too (the lamp ticks and renders, the sign renders).
    const auto& chunk = gs.borrow()->world.chunks.at({0, 0, 0});
    // The chunk tracked no ticking or render voxels before placement, so empty sets show that undo
    // also removed the lamp and the sign from them.
    EXPECT_EQ(chunk.ticking_voxels.size(), 0u);
    EXPECT_EQ(chunk.render_voxels.size(), 0u);
}

// Undo must return to the snapshot taken before placement began, even though a handler wrote a
// cell of the construct between its own writes.
TEST_F(ConstructWorld, UndoRestoresTheStateBeforePlacementEvenWhenHandlersChangedLaterCells) {
    PlaceSink sink;
    ScopedEventSink scoped(sink);
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"))
                                     .voxel(1, 0, 0, WeakVoxelVariant("Glass:Test"))
                                     .voxel(2, 0, 0, WeakVoxelVariant("Sign:Test")));
    const auto before = body();
    // The first Place handler fills the second cell; the third cell is then cancelled.
    sink.on_first_place = [this](const GameStateCell& cell) {
        cell.borrow_mut()->world.set_voxel({21, 5, 5}, content.variant("Air:Kestrunia", VoxelRotation::East));
    };
    // Cancelling the third voxel forces an undo after the handler's write to (21, 5, 5).
    sink.cancel_at = VoxelLocation{22, 5, 5};
    EXPECT_EQ(variant->place({20, 5, 5}, std::nullopt, gs), (ConstructFailure{{22, 5, 5}, "Failed to place voxel."}));
    EXPECT_EQ(body(), before);
}

// Chunks with only a few air cells left: placing over them frees and reuses palette entries, the
// case where undoing in the wrong order or with the wrong voxel changes the saved record.
TEST_F(ConstructWorld, UndoKeepsChunkRecordsIdenticalWhilePaletteEntriesAreReused) {
    // Randomised rounds with mixed fillers and airs test undo against chunk palettes whose entries
    // are freed and reused as cells change.
    PlaceSink sink;
    ScopedEventSink scoped(sink);
    const std::vector<VoxelVariantHandle> fillers = {
        content.variant("Stone:Test"), content.variant("Dirt:Test"), content.variant("Glass:Test"),
        content.variant("Stone:Test", VoxelRotation::South)};
    const std::vector<VoxelVariantHandle> airs = {content.variant("Air:Kestrunia"),
                                                  content.variant("Air:Kestrunia", VoxelRotation::Down),
                                                  content.variant("Air:Kestrunia", VoxelRotation::Up, meta("A", 1))};
    const std::vector<WeakVoxelVariant> placed = {WeakVoxelVariant("Lamp:Test"), WeakVoxelVariant("Dirt:Test"),
                                                  WeakVoxelVariant("Glass:Test"), WeakVoxelVariant("Sign:Test"),
                                                  WeakVoxelVariant("Stone:Test", VoxelRotation::South)};
    // A fixed seed makes all 40 rounds repeat exactly on every run.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            auto g = gs.borrow_mut();
            Chunk& chunk = add_chunk(g->world, content, {1, 0, 0});
            // Every cell of chunk (1, 0, 0) gets a non-air filler, so the only air left is the row
            // set below.
            for (std::uint16_t i = 0; i < kChunkVoxels; ++i) chunk.volume.set_index(i, fillers[rng() % fillers.size()]);
        }
        // A row of cells along x at y = z = 0 of chunk (1, 0, 0): the only air there.
        const int n = 2 + static_cast<int>(rng() % 6);
        auto vb = ConstructVariantBuilder::create(VoxelRotation::Up);
        for (int i = 0; i < n; ++i) {
            // World x = 32 + i is local x = i of chunk (1, 0, 0). Each cell gets one of the three
            // air kinds, and those differ by rotation or metadata.
            gs.borrow_mut()->world.set_voxel({32 + i, 0, 0}, airs[rng() % airs.size()]);
            vb.voxel(i, 0, 0, placed[rng() % placed.size()]);
        }
        const auto variant = convert(vb);
        const auto before = body();
        // cancelled is between 1 and n - 1. It is never the first voxel, so at least one write has
        // to be undone.
        const int cancelled = 1 + static_cast<int>(rng() % (n - 1));
        sink.cancel_at = VoxelLocation{32 + cancelled, 0, 0};
        EXPECT_EQ(variant->place({32, 0, 0}, std::nullopt, gs),
                  (ConstructFailure{{32 + cancelled, 0, 0}, "Failed to place voxel."}));
        EXPECT_EQ(body(), before);
    }
}

// Lua on_place handlers reply through event.ACCEPT or event.CANCEL, and a cancel from script
// undoes placement like the native sink.
TEST_F(ConstructWorld, LuaPlaceHandlerCancelUndoesThePlacement) {
    namespace fs = std::filesystem;
    // The process id plus a per-call counter give each run its own temporary folder.
    static std::atomic<int> counter{0};
    const fs::path dir = fs::temp_directory_path() /
                         ("kest_construct_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir);
    auto scripted = [&](const std::string& identifier, const std::string& source) {
        // Each script file is named after the identifier's part before ':', for example Beam.lua
        // for Beam:Test.
        const fs::path path = dir / (identifier.substr(0, identifier.find(':')) + ".lua");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << source;
        auto p = VoxelPrefab::create(Reloader::unwatched(path.string()));
        p->identifier = VoxelIdentifier(identifier);
        p->name = identifier;
        p->default_variant = WeakVoxelVariant{VoxelIdentifier(identifier)};
        // The prefab goes into content.assets, so that convert resolves it. The game state gets it
        // through the reassignment below.
        content.assets.voxel_prefabs.insert_or_assign(p->identifier, p);
    };
    scripted("Beam:Test", "function on_place(v, l, o, e, gs) print('beam placed') return event.ACCEPT end\n");
    scripted("Bell:Test", "function on_place(v, l, o, e, gs) print('bell refused') return event.CANCEL end\n");
    // The game state holds its own Assets copy, so the scripted prefabs must be pushed into it for
    // dispatch to find them.
    gs.borrow_mut()->assets = std::make_shared<const Assets>(content.assets);

    std::string out;
    DispatchOptions options;
    // Both the dispatcher's output and the script engine's print output are collected, so the
    // messages from both handlers can be checked.
    options.output = [&](std::string_view s) { out += s; };
    options.engine.output = [&](std::string_view s) { out += s; };
    ScriptEventSink scripts(options);
    ScopedEventSink scoped(scripts);

    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Beam:Test"))
                                     .voxel(0, 1, 0, WeakVoxelVariant("Beam:Test"))
                                     .voxel(0, 2, 0, WeakVoxelVariant("Bell:Test")));
    const auto before = body();
    // The Bell at offset (0, 2, 0) lands on (3, 5, 3) and refuses. The two Beams below it were
    // accepted and have to be undone.
    EXPECT_EQ(variant->place({3, 3, 3}, std::nullopt, gs), (ConstructFailure{{3, 5, 3}, "Failed to place voxel."}));
    EXPECT_EQ(body(), before);
    EXPECT_NE(out.find("beam placed"), std::string::npos) << out;
    EXPECT_NE(out.find("bell refused"), std::string::npos) << out;

    std::error_code ec;
    // Cleanup goes through an error_code, so a failed removal does not throw out of the test.
    fs::remove_all(dir, ec);
}

// Voxel cells get the planned voxel with a tint showing free, occupied or unloaded. Requirement
// cells get nothing when met, and otherwise a Warning marker, red when unmet and blue when
// unloaded. Every command has scale 0.85.
TEST_F(ConstructWorld, PreviewTintsEachCellByWhatItHolds) {
    const auto variant = convert(ConstructVariantBuilder::create(VoxelRotation::Up)
                                     .voxel(0, 0, 0, WeakVoxelVariant("Lamp:Test"))                       // air (rotated)
                                     .voxel(-1, 0, 0, WeakVoxelVariant("Glass:Test"))                     // dirt
                                     .voxel(0, 0, -10, WeakVoxelVariant("Glass:Test"))                    // unloaded
                                     .requirement(-4, -1, 0, WeakVoxelVariant("Stone:Test"))              // met
                                     .requirement(-3, -1, 0, WeakVoxelVariant("Stone:Test"))              // rotated: unmet
                                     .requirement(1, 0, 0, WeakVoxelVariant("Missing:Test"))              // empty list
                                     .requirement(0, 0, -20, WeakVoxelVariant("Stone:Test")));            // unloaded
    VoxelRenderCommands out;
    // A placeholder entry shows that render appends to the list. The checks skip index 0.
    out.push_back({});  // the list is appended to, not replaced
    variant->render({9, 5, 5}, gs, out);

    // Unmet, empty and unloaded requirement cells are all drawn with this voxel instead of the
    // required one.
    const auto warning = content.variant("Warning:Kestrunia");
    struct Expected {
        VoxelVariantHandle voxel;
        VoxelLocation at;
        std::array<float, 4> tint;
    };
    // Voxel commands come first in variant order, then requirement commands in the order they were
    // added. (-4, -1, 0) lands on the Stone at (5, 4, 5) and is met, so it has no entry.
    const std::vector<Expected> expected = {
        {content.variant("Lamp:Test"), {9, 5, 5}, {1.1f, 1.1f, 1.5f, 0.6f}},
        {content.variant("Glass:Test"), {8, 5, 5}, {3.0f, 0.5f, 0.5f, 0.9f}},
        {content.variant("Glass:Test"), {9, 5, -5}, {0.2f, 0.2f, 0.2f, 0.7f}},
        {warning, {6, 4, 5}, {1.0f, 0.1f, 0.1f, 1.0f}},
        {warning, {10, 5, 5}, {1.0f, 0.1f, 0.1f, 1.0f}},
        {warning, {9, 5, -15}, {0.0f, 0.0f, 1.0f, 1.0f}},
    };
    ASSERT_EQ(out.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = out[i + 1];
        EXPECT_EQ(c.voxel, expected[i].voxel);
        EXPECT_EQ(c.location, expected[i].at);
        EXPECT_EQ(c.tint, expected[i].tint);
        EXPECT_EQ(c.scale, 0.85f);
    }
}

}  // namespace
