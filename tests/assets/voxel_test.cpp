/*
 * Covers voxel definitions from builder to prefab to variant. It checks opaque light packing,
 * VoxelBuilder defaults and setters, and conversion to a VoxelPrefab through VoxelLoadServices:
 * script compile, texture layers and an optional script watcher. Prefabs intern variants by
 * rotation and metadata across threads, drop states nobody holds, and must not be kept alive by a
 * cycle. WeakVoxelVariant state edits, hashing and equality are checked too, along with its two
 * stored record forms, which are chosen by a version string.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "assets/voxel.hpp"
#include "support/record_bytes.hpp"
#include "support/test_content.hpp"

using namespace kest;
using kest::test::FakeTextures;
using kest::test::TestContent;
using kest::test::voxel_builder;

namespace {

using namespace kest::test;


// Builds a metadata container holding a single 64-bit integer entry.
MetaDataContainer meta_i64(std::string key, std::int64_t v) {
    MetaDataContainer m;
    m.set(std::move(key), MetaData::i64(v));
    return m;
}

}  // namespace

TEST(VoxelLight, OpaqueLightPacksClampedLowBytes) {
    struct Case {
        std::int64_t r, g, b;
        VoxelLightValue expected;
    };
    // Packed value = 1 + 4·r + 1024·g + 262144·b. For example, (128, 64, 32) gives 1 + 512 + 65536
    // + 8388608 = 8454657. Inputs of 256, 300 and -1 pack like 255, and -256 packs like 0.
    const Case cases[] = {
        {0, 0, 0, 1},           {255, 0, 0, 1021},    {0, 255, 0, 261121},  {0, 0, 255, 66846721},
        {255, 255, 255, 67108861}, {128, 64, 32, 8454657}, {300, 0, 0, 1021}, {256, 0, 0, 1021},
        {-1, 0, 0, 1021},       {-256, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        EXPECT_EQ(opaque_light(c.r, c.g, c.b), c.expected);
    }
    // light_emission unpacks the three channels that opaque_light packed.
    EXPECT_EQ(light_emission(opaque_light(128, 64, 32)), (std::array<std::uint8_t, 3>{128, 64, 32}));
    EXPECT_FALSE(light_is_opaque(LIGHT_TRANSPARENT));
    EXPECT_FALSE(light_is_opaque(LIGHT_TRANSLUCENT));
    // A new builder starts as opaque black.
    EXPECT_EQ(voxel_builder("A:T").lighting, opaque_light(0, 0, 0));
}

TEST(VoxelBuilderTest, DefaultsModelsAndSetters) {
    VoxelBuilder b = VoxelBuilder::create("Lamp:Test", "Lamp", "./mods/x.lua");
    // The "./mods/" prefix is always prepended, even to a path that already has it.
    EXPECT_EQ(b.script_path, "./mods/./mods/x.lua");  // stored unchanged behind the prefix
    EXPECT_EQ(b.default_variant.identifier, VoxelIdentifier("Lamp:Test"));
    EXPECT_EQ(b.default_variant.rotation, VoxelRotation::Up);
    EXPECT_TRUE(b.default_variant.metadata.empty());
    EXPECT_FALSE(b.model);
    ASSERT_EQ(b.colliders.size(), 1u);
    // A default AABB stands for the full cube collider.
    EXPECT_EQ(b.colliders[0], AABB{});

    // Colliders: the default cube stays unless cleared.
    const AABB slab{{0.5, 0.25, 0.5}, {0.5, 0.25, 0.5}};
    // Each chain starts from clone(), so b itself keeps its single default collider throughout.
    EXPECT_EQ(b.clone().add_collider(slab).colliders, (std::vector<AABB>{AABB{}, slab}));
    EXPECT_EQ(b.clone().clear_colliders().add_collider(slab).colliders, (std::vector<AABB>{slab}));
    EXPECT_TRUE(b.clone().clear_colliders().colliders.empty());

    // A second call of a value setter keeps the second value.
    VoxelBuilder c = b.clone().with_break_rate(1.0).with_break_rate(0.35).with_pipette("A:T").with_pipette("B:T");
    EXPECT_EQ(c.break_speed, 0.35);
    EXPECT_EQ(c.pipette, ConstructIdentifier("B:T"));

    // With three textures, the first fills the second slot, the third fills the fifth, and the
    // second fills the other four.
    EXPECT_EQ(VoxelModel::solid_cube("A", "B", "C"), VoxelModel::solid_cube({"B", "A", "B", "B", "C", "B"}));
    EXPECT_EQ(VoxelModel::cross("A"), VoxelModel::cross("A", "A"));
    // A two-texture cross reports both paths, and a transparent cube reports one path per side.
    EXPECT_EQ(VoxelModel::cross("A", "B").texture_paths().size(), 2u);
    EXPECT_EQ(VoxelModel::transparent_cube_all_sides("T").texture_paths().size(), 6u);
}

TEST(VoxelBuilderTest, ConversionCopiesFieldsAndLoadsLayersInPathOrder) {
    FakeTextures textures;
    textures.load("already.png");  // layer 0 taken by an earlier voxel
    // The layer for each path is assigned on first appearance and reused after that. In this list,
    // px, py, pz and nx become layers 1 to 4, already.png keeps layer 0, and the repeated px
    // reuses 1.
    auto lamp = kest::test::make_voxel_prefab(
        voxel_builder("Lamp:Test", VoxelRotation::North)
            .with_model(VoxelModel::solid_cube({"px.png", "py.png", "pz.png", "nx.png", "already.png", "px.png"}))
            .with_tick()
            .with_render()
            .with_interact()
            .with_lighting(opaque_light(1, 2, 3))
            .with_break_rate(2.0)
            .with_pipette("LampConstruct:Test"),
        textures);
    EXPECT_EQ(lamp->identifier.identifier(), "Lamp:Test");
    EXPECT_EQ(lamp->name, "Lamp:Test");
    // Both the name and the script path come from the test builder helper, which builds them from
    // the identifier.
    EXPECT_EQ(lamp->script_path(), "./mods/test/Lamp:Test.lua");
    EXPECT_EQ(lamp->default_variant, WeakVoxelVariant("Lamp:Test", VoxelRotation::North));
    ASSERT_TRUE(lamp->model);
    EXPECT_TRUE(lamp->model->solid());
    EXPECT_EQ(lamp->model->kind_number(), 0);
    ASSERT_TRUE(lamp->model->cube());
    EXPECT_EQ(lamp->model->cube()->layers, (std::array<std::uint16_t, 6>{1, 2, 3, 4, 0, 1}));
    EXPECT_TRUE(lamp->does_tick && lamp->does_render && lamp->does_interact);
    EXPECT_FALSE(lamp->no_clip || lamp->replacable_by_growth);
    EXPECT_EQ(lamp->lighting, opaque_light(1, 2, 3));
    EXPECT_EQ(lamp->break_speed, 2.0);
    EXPECT_EQ(lamp->pipette, ConstructIdentifier("LampConstruct:Test"));
    EXPECT_FALSE(lamp->reloader.watching());

    // The same FakeTextures object keeps counting, so the cross's two new textures get layers 5
    // and 6.
    auto flower = kest::test::make_voxel_prefab(voxel_builder("Flower:Test").with_model(VoxelModel::cross("a.png", "b.png")),
                                                textures);
    ASSERT_TRUE(flower->model && flower->model->cross());
    EXPECT_FALSE(flower->model->solid());
    EXPECT_EQ(flower->model->kind_number(), 3);
    EXPECT_EQ(flower->model->cross()->layers, (std::array<std::uint16_t, 2>{5, 6}));

    // A builder without a model gives a prefab with no model at all.
    EXPECT_FALSE(kest::test::make_voxel_prefab(voxel_builder("Invisible:Test"))->model);

    // With the identity rotation each world face shows its own slot.
    const CubeModel cube{{10, 11, 12, 13, 14, 15}};
    EXPECT_EQ(cube.get_rotated_cube_texture(VoxelDirection::Right, VoxelRotation::Up), 10);
    EXPECT_EQ(cube.get_rotated_cube_texture(VoxelDirection::Top, VoxelRotation::Up), 11);
    for (std::uint8_t r = 0; r < 24; ++r) {
        for (std::uint8_t f = 0; f < 6; ++f) {
            auto rot = static_cast<VoxelRotation>(r);
            auto face = static_cast<VoxelDirection>(f);
            // The member lookup must match the free function for every rotation and face.
            EXPECT_EQ(cube.get_rotated_cube_texture(face, rot), rotated_cube_texture(cube.layers, rot, face));
        }
    }
}

TEST(VoxelBuilderTest, ConversionFailuresStopEarly) {
    // A script that does not compile: its text unchanged, no texture touched.
    {
        FakeTextures textures;
        VoxelLoadServices s = kest::test::test_services(textures);
        std::vector<std::string> compiled;
        // Records each compile request and always fails with the same text.
        s.compile_script = [&](const std::string& path) -> std::optional<std::string> {
            compiled.push_back(path);
            return "Compilation error: syntax error near 'end'";
        };
        auto r = voxel_builder("Broken:Test").with_model(VoxelModel::solid_cube_all_sides("a.png")).to_prefab(s);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), "Compilation error: syntax error near 'end'");
        EXPECT_EQ(compiled, (std::vector<std::string>{"./mods/test/Broken:Test.lua"}));
        // Compilation runs before any texture is requested, so a broken script touches no texture.
        EXPECT_TRUE(textures.requested.empty());
    }
    // The third texture fails: its text, the earlier layers stay, the script was compiled and no
    // watcher was started (a watcher on a missing file would report it).
    {
        FakeTextures textures;
        // The fake refuses c.png, so loading fails at the third texture.
        textures.failing.insert("c.png");
        VoxelLoadServices s = kest::test::test_services(textures);
        int compiles = 0;
        s.compile_script = [&](const std::string&) -> std::optional<std::string> {
            ++compiles;
            return std::nullopt;
        };
        s.watch_scripts = true;
        testing::internal::CaptureStdout();
        auto r = voxel_builder("BadTexture:Test")
                     .with_model(VoxelModel::solid_cube({"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}))
                     .to_prefab(s);
        // No output means no watcher was started on this failed conversion.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), "Failed to load texture 'c.png'");
        EXPECT_EQ(compiles, 1);
        EXPECT_EQ(textures.requested, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
        // The two layers loaded before the failure stay in the texture store.
        EXPECT_EQ(textures.layers.size(), 2u);
    }
    // Missing services are an error, not a crash or a silent pass.
    {
        // A default-constructed services object has no compiler, which must give a compilation
        // error.
        VoxelLoadServices none;
        auto r = voxel_builder("NoCompiler:Test").to_prefab(none);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_TRUE(std::get<std::string>(r).starts_with("Compilation error: "));

        FakeTextures textures;
        VoxelLoadServices no_textures = kest::test::test_services(textures);
        // With no texture loader, a model that needs textures fails with an error text.
        no_textures.load_texture = nullptr;
        auto r2 = voxel_builder("NoTextures:Test").with_model(VoxelModel::cross("a.png")).to_prefab(no_textures);
        EXPECT_TRUE(std::holds_alternative<std::string>(r2));
    }
}

TEST(VoxelBuilderTest, ConversionWatchesTheScriptFile) {
    // The process id keeps the folder unique between test runs that happen at the same time.
    const auto dir = std::filesystem::temp_directory_path() / ("kest_voxel_watch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "mods");
    std::ofstream(dir / "mods" / "lamp.lua") << "function on_tick() end\n";
    const auto cwd = std::filesystem::current_path();
    // Switching into the temporary folder lets "./mods/lamp.lua" resolve. The old directory is
    // restored before any ASSERT can return early.
    std::filesystem::current_path(dir);
    FakeTextures textures;
    VoxelLoadServices s = kest::test::test_services(textures);
    s.watch_scripts = true;
    auto r = VoxelBuilder::create("Lamp:Test", "Lamp", "lamp.lua").to_prefab(s);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const VoxelPrefab>>(r));
    auto prefab = std::get<std::shared_ptr<const VoxelPrefab>>(r);
    EXPECT_TRUE(prefab->reloader.watching());
    // The stored path is the prefix joined with the name given to create.
    EXPECT_EQ(prefab->script_path(), "./mods/lamp.lua");
    prefab.reset();
    // Dropping both owners of the prefab joins the watcher thread before its folder is removed.
    r = std::string();  // joins the watcher
    std::filesystem::remove_all(dir);
}

TEST(VoxelVariantTest, InterningByRotationAndMetadata) {
    auto prefab = kest::test::make_voxel_prefab(voxel_builder("Furnace:Test"));
    auto a = prefab->get_variant(VoxelRotation::Up, {});
    // With no arguments, get_variant uses Up and empty metadata here, so both calls return one
    // interned object.
    auto b = prefab->get_variant();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->prefab.get(), prefab.get());

    auto one = prefab->get_variant(VoxelRotation::Up, meta_i64("fuel", 1));
    auto two = prefab->get_variant(VoxelRotation::Up, meta_i64("fuel", 2));
    EXPECT_NE(one.get(), two.get());
    EXPECT_NE(one.get(), a.get());
    EXPECT_EQ(prefab->get_variant(VoxelRotation::Up, meta_i64("fuel", 1)).get(), one.get());
    // Rotation is part of the interning key, so the same metadata under East is a separate
    // variant.
    EXPECT_NE(prefab->get_variant(VoxelRotation::East, meta_i64("fuel", 1)).get(), one.get());
    EXPECT_EQ(*one->metadata.get_as<std::int64_t>("fuel"), 1);

    // Equality of variants is by identifier, rotation and metadata, so it also holds between two
    // registries that define the same voxel.
    auto twin = kest::test::make_voxel_prefab(voxel_builder("Furnace:Test"));
    auto twin_one = twin->get_variant(VoxelRotation::Up, meta_i64("fuel", 1));
    EXPECT_NE(twin_one.get(), one.get());
    // Variants from separate prefabs are distinct objects but compare and hash equal by value.
    EXPECT_EQ(*twin_one, *one);
    EXPECT_EQ(twin_one->hash(), one->hash());
    EXPECT_FALSE(*twin_one == *two);
    EXPECT_EQ(one->to_weak(), WeakVoxelVariant(VoxelIdentifier("Furnace:Test"), VoxelRotation::Up, meta_i64("fuel", 1)));
    // A variant hashes the same as its weak form, so the two can share hashed lookups.
    EXPECT_EQ(one->hash(), one->to_weak().hash());

    auto def = kest::test::make_voxel_prefab(VoxelBuilder::create(
        WeakVoxelVariant("Chest:Test", VoxelRotation::South).add_state("open", MetaData::boolean(false)), "Chest", "c.lua"));
    EXPECT_EQ(def->get_default_variant()->rotation, VoxelRotation::South);
    // The default variant is the same interned instance that get_variant returns for the default
    // state.
    EXPECT_EQ(def->get_default_variant().get(), def->get_variant(VoxelRotation::South, def->default_variant.metadata).get());
}

TEST(VoxelVariantTest, ConcurrentInterningGivesOneInstance) {
    auto prefab = kest::test::make_voxel_prefab(voxel_builder("Busy:Test"));
    constexpr int kThreads = 4, kStates = 64;
    std::vector<std::vector<const VoxelVariant*>> seen(kThreads);
    std::vector<std::vector<VoxelVariantHandle>> held(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                for (int s = 0; s < kStates; ++s) {
                    auto v = prefab->get_variant(VoxelRotation::Up, meta_i64("n", s));
                    // Only round 0 records and holds its handles. Holding them keeps the variants
                    // alive, so later rounds must return those same objects.
                    if (round == 0) {
                        seen[t].push_back(v.get());
                        held[t].push_back(v);
                    }
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    // Every thread must see the same object for each state, with no duplicates created under
    // contention.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(prefab->live_variants(), static_cast<std::size_t>(kStates));
}

// States nobody holds are dropped from the interning map; states in use keep their identity, and
// variants do not keep their prefab alive through a cycle.
TEST(VoxelVariantTest, UnusedStatesDoNotAccumulate) {
    auto prefab = kest::test::make_voxel_prefab(voxel_builder("Counter:Test"));
    auto kept = prefab->get_variant(VoxelRotation::Up, meta_i64("progress", -1));
    // Each temporary variant is released at once, leaving only kept alive.
    for (int i = 0; i < 20000; ++i) prefab->get_variant(VoxelRotation::Up, meta_i64("progress", i));
    // Entries for released states are pruned, so 20000 lookups leave at most 128 entries.
    EXPECT_LE(prefab->interned_entries(), 128u);
    EXPECT_EQ(prefab->live_variants(), 1u);
    EXPECT_EQ(prefab->get_variant(VoxelRotation::Up, meta_i64("progress", -1)).get(), kept.get());

    std::weak_ptr<const VoxelPrefab> weak = prefab;
    prefab.reset();
    // The prefab survives its last direct owner because the live variant still holds it.
    EXPECT_FALSE(weak.expired());  // the live variant holds its prefab
    kept.reset();
    // Releasing the variant frees the prefab, so the prefab does not hold its variants strongly.
    EXPECT_TRUE(weak.expired());
}

TEST(WeakVoxelVariantTest, StateEditsHashingAndEquality) {
    WeakVoxelVariant v("Chest:Test", VoxelRotation::West);
    // A later add_state on the same key replaces the earlier value instead of adding a second
    // entry.
    auto v1 = v.add_state("open", MetaData::boolean(true)).add_state("open", MetaData::boolean(false));
    ASSERT_EQ(v1.metadata.size(), 1u);
    EXPECT_EQ(*v1.metadata.get_as<bool>("open"), false);
    EXPECT_TRUE(v.metadata.empty());  // the const form leaves the original alone
    // with_state({}) replaces all metadata, leaving none.
    EXPECT_TRUE(v1.with_state({}).metadata.empty());

    std::unordered_set<WeakVoxelVariant> set{v, v1, WeakVoxelVariant("Chest:Test", VoxelRotation::West)};
    // v and the freshly built copy are equal, so only v1 adds a second element.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(v, WeakVoxelVariant("Chest:Test", VoxelRotation::East));
    EXPECT_NE(v, WeakVoxelVariant("Chest:Other", VoxelRotation::West));
}

TEST(WeakVoxelVariantTest, StoredRecordForms) {
    TestContent content;
    const WeakVoxelVariant expected =
        WeakVoxelVariant("Stone:Test", VoxelRotation::East).add_state("n", MetaData::i64(7));
    const Bytes i64_7 = cat({S("I64"), U64(7)});
    // The rotation byte 4 is East, followed by a one-byte entry count of 1. The long form below
    // instead uses L-encoded texts and a 64-bit count.
    const Bytes short_form = cat({S("Stone:Test"), B({4, 1}), S("n"), i64_7});
    const Bytes long_form = cat({L("Stone:Test"), B({4}), U64(1), L("n"), cat({L("I64"), U64(7)})});

    // Writers produce the short form.
    ByteListWriter w;
    EXPECT_TRUE(expected.save(w));
    EXPECT_EQ(w.data(), short_form);
    // A live variant must serialize to the same bytes as its weak form.
    auto variant = content.add_voxel("Stone:Test")->get_variant(VoxelRotation::East, expected.metadata);
    ByteListWriter w2;
    EXPECT_TRUE(variant->save(w2));
    EXPECT_EQ(w2.data(), short_form);

    struct Case {
        const char* version;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"v3", short_form, true},
        {"v9", short_form, true},   // any other text is the current form
        {"v1 ", short_form, true},  // only exactly "v1"/"v2" select the old one
        {"", short_form, true},
        {"v1", long_form, true},
        {"v2", long_form, true},
        {"v3", long_form, false},
        {"v2", short_form, false},
        {"v3", cat({S("Stone:Test"), B({24, 0})}), false},                // rotation 24
        {"v3", cat({S("Stone:Test"), B({255, 0})}), false},               // rotation 255
        {"v3", cat({B({2, 0xC3, 0x28}), B({0, 0})}), false},              // invalid UTF-8
        {"v3", cat({S("Stone:Test"), B({4})}), false},                    // no metadata
        {"v3", B({20, 'S'}), false},                                      // text cut short
        {"v2", cat({U64(~0ull), B({'S'})}), false},                       // huge long length
        {"v3", cat({S("Stone:Test"), B({4, 1}), S("n"), S("Bogus")}), false},  // unknown kind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version '" << c.version << "', " << c.bytes.size() << " bytes");
        ByteCursorReader r(c.bytes);
        auto got = WeakVoxelVariant::load(r, c.version, content.assets);
        // A case must succeed or fail exactly as listed.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, expected);
            EXPECT_EQ(got->identifier.identifier(), "Stone:Test");
            // A successful load consumes the whole record, with no trailing bytes left.
            EXPECT_EQ(r.remaining(), 0u);
        }
    }
}
