/*
 * Drives the asset loader through whole mods and checks its staged loading, its errors and its
 * final hand-off. A test queues builders with add_mod and then calls iterate repeatedly. Each call
 * loads one builder and returns progress text, an error, or Done, and consume then turns the
 * finished loader into the shared Assets store and the ClientAssets store. Temporary mod folders
 * hold the files each builder names, and a recording sink takes the GPU side's place so tests can
 * see what loading hands over. A failing builder returns its error again on later calls; after the
 * retry interval it is tried again.
 */
#include "assets/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/recipe.hpp"
#include "support/image_files.hpp"
#include "support/mods_folder.hpp"

namespace kest {
namespace {

using test::ModsFolder;

// Quiet test options: script watching is off, and the retry interval is zero so a failed builder
// is tried again on the very next call. The preferences path is empty.
AssetLoaderOptions quiet_options() {
    AssetLoaderOptions o;
    o.watch_scripts = false;
    o.retry_interval = std::chrono::milliseconds(0);
    o.preferences.clear();
    return o;
}

// Calls iterate until Done (or an error, or `limit` calls); gives every status's text, Done as "Done".
std::vector<std::string> run(AssetLoader& loader, ClientSink& sink, int limit = 1000) {
    std::vector<std::string> out;
    // The limit keeps a loader that never finishes from hanging the test.
    for (int i = 0; i < limit; ++i) {
        LoadStatus s = loader.iterate(sink);
        if (s.done()) {
            out.push_back("Done");
            break;
        }
        if (s.error()) {
            out.push_back("Error: " + *s.error());
            break;
        }
        out.push_back(*s.progress());
    }
    return out;
}

// A toggle setting that starts off, for any test that needs a setting builder.
SettingBuilder toggle_setting(std::string_view id) {
    return SettingBuilder(id, "A toggle", "General", "Tests", 0, SettingBehavior{SettingBehavior::Toggle{}},
                          SettingValue::toggle(false));
}

// A basic recipe that turns 1 Log:Test into 4 Plank:Test at the named station. Both items must
// also be loaded, or the recipe stage fails, as one broken case shows.
RecipeBuilder recipe(std::string_view id, std::int64_t priority, std::string_view name, std::string_view station) {
    return RecipeBuilder::new_basic(id, name, priority, "Icon:Test")
        .crafted_in(station)
        .with_input(WeakItemStack{ItemIdentifier("Log:Test"), 1, {}})
        .with_output(WeakItemStack{ItemIdentifier("Plank:Test"), 4, {}});
}

// One mod with a builder of every kind, all of whose files exist.
ModData full_mod(const ModsFolder& mods) {
    // The 16x32 icon is accepted as a plain texture. A voxel texture of that shape is refused in a
    // broken case below.
    mods.write("t/a.vert", "#version 450 core\nvoid main() {}\n");
    mods.write("t/a.frag", "#version 450 core\nvoid main() {}\n");
    mods.write("t/icon.png", test::png_bytes(16, 32));
    mods.write("t/stone.png", test::png_bytes(16, 16));
    mods.write("t/stone.lua", "function on_break(voxel, location, source, entity, game_state) end\n");
    mods.write("t/walker.lua", "function on_tick(entity, game_state) end\n");
    mods.copy_fixture("sound/tone.mp3", "t/tone.mp3");
    mods.copy_fixture("models/test_model.glb", "t/box.glb");

    // The shader takes the identifier that models require, so the model in this mod can load.
    ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
    mod.add(ShaderBuilder::create("Standard:Kestrunia", "t/a.vert", "t/a.frag"));
    mod.add(ModelBuilder::create("Box:Test", "t/box.glb"));
    mod.add(TextureBuilder::create("Icon:Test", "t/icon.png"));
    mod.add(VoxelBuilder::create("Stone:Test", "Stone", "t/stone.lua")
                .with_model(VoxelModel::solid_cube_all_sides("t/stone.png")));
    mod.add(EntityBuilder::create("Walker:Test", "Walker", "t/walker.lua"));
    mod.add(ItemBuilder::create("Log:Test", "Log", "", "Icon:Test"));
    mod.add(ItemBuilder::create("Plank:Test", "Plank", "", "Icon:Test"));
    mod.add(recipe("Planks:Test", 0, "Planks", "Bench"));
    mod.add(ConstructBuilder::create("Wall:Test", "Wall", "", "Walls", "Icon:Test", ConstructRotatability::None)
                .with_variant(ConstructVariantBuilder::create(VoxelRotation::Up).voxel(0, 0, 0, WeakVoxelVariant("Stone:Test")))
                .with_cost(WeakItemStack{ItemIdentifier("Plank:Test"), 2, {}}));
    mod.add(toggle_setting("Flag:Test"));
    mod.add(SoundBuilder::create("Beep:Test", "Beep", "t/tone.mp3"));
    return mod;
}

// With nothing queued, the first call is already Done and the loader logs nothing.
TEST(AssetLoader, EmptyQueuesAreDoneAtOnceAndPrintNothing) {
    AssetLoader loader(quiet_options());
    HeadlessClientSink sink;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(loader.iterate(sink).done());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(loader.queued_count(), 0u);
}

// full_mod queues eleven builders. Each call loads exactly one of them, in the stage order checked
// below.
TEST(AssetLoader, StagesRunInTheirOrderOneBuilderPerCallWithProgressUpToOne) {
    ModsFolder mods;
    AssetLoader loader(quiet_options());
    loader.add_mod(full_mod(mods));
    HeadlessClientSink sink;
    ASSERT_EQ(loader.queued_count(), 11u);

    testing::internal::CaptureStdout();
    std::vector<std::string> texts;
    std::vector<double> fractions;
    for (int i = 0; i < 20; ++i) {
        LoadStatus s = loader.iterate(sink);
        if (s.done()) break;
        ASSERT_EQ(s.error(), nullptr) << *s.error();
        texts.push_back(*s.progress());
        // The fraction is sampled after each call, so the last progress status gives 11/11.
        fractions.push_back(static_cast<double>(loader.loaded_count()) / static_cast<double>(loader.queued_count()));
    }
    const std::string out = testing::internal::GetCapturedStdout();

    // Constructs come before recipes; items before both; textures before voxels.
    const std::vector<std::string> expected = {
        "Loaded Shader 'Standard:Kestrunia'", "Loaded Model 'Box:Test'", "Loaded Texture 'Icon:Test'",     "Loaded Voxel 'Stone:Test'",
        "Loaded Entity 'Walker:Test'", "Loaded Item 'Log:Test'",          "Loaded Item 'Plank:Test'",
        "Loaded Construct 'Wall:Test'", "Loaded Recipe 'Planks:Test'",   "Loaded Setting 'Flag:Test'",
        "Loaded Sound 'Beep:Test'"};
    EXPECT_EQ(texts, expected);
    // The fraction counts builders of every kind alike and is 1 exactly when Done is next.
    ASSERT_EQ(fractions.size(), 11u);
    // After call i+1, loaded_count is i+1 out of 11; for example, the third call leaves 3/11.
    for (std::size_t i = 0; i < fractions.size(); ++i) EXPECT_DOUBLE_EQ(fractions[i], (i + 1) / 11.0) << i;
    EXPECT_TRUE(loader.iterate(sink).done());

    // Each loaded builder is echoed to stdout with the loader prefix. The voxel stage adds a line
    // for the texture file it reads, just before its Loaded Voxel line.
    std::string expected_out;
    for (std::size_t i = 0; i < 3; ++i) expected_out += "Asset Loader | " + expected[i] + "\n";
    expected_out += "Asset Loader | Loading texture './mods/t/stone.png'\n";
    for (std::size_t i = 3; i < expected.size(); ++i) expected_out += "Asset Loader | " + expected[i] + "\n";
    EXPECT_EQ(out, expected_out);
    // Only the stone voxel has a texture, so the array gets exactly one layer.
    EXPECT_EQ(loader.voxel_textures().layer_images().size(), 1u);
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// One broken mod setup: make writes the files and adds the builders that lead to the error.
struct BrokenCase {
    const char* what;
    std::function<void(const ModsFolder&, ModData&)> make;
    std::string expected;  // the error text, or its beginning when `prefix`
    bool prefix = false;
};

// Each case builds a mod that fails in one builder; earlier builders in stage order may load
// first. The loader must then stay on that builder and repeat the same error.
TEST(AssetLoader, AFailingBuilderGivesItsErrorOnEveryCallAndLoadingStaysThere) {
    auto voxel_with_texture = [](const ModsFolder& m, ModData& d, const std::string& texture) {
        m.write("t/v.lua", "");
        d.add(VoxelBuilder::create("V:Test", "V", "t/v.lua").with_model(VoxelModel::solid_cube_all_sides(texture)));
    };
    // When a geometry file is given, this adds a missing first.geom and then the named file,
    // neither of which exists. The expected error names the later one.
    auto shaders = [](const ModsFolder& m, ModData& d, bool vertex, bool fragment, const char* geometry) {
        if (vertex) m.write("t/a.vert", "void main() {}");
        if (fragment) m.write("t/a.frag", "void main() {}");
        auto b = ShaderBuilder::create("S:Test", "t/a.vert", "t/a.frag");
        if (geometry) b.with_geometry("t/first.geom").with_geometry(geometry);
        d.add(b);
    };
    // A folder outside the mods tree, used as the target of the link cases.
    const test::TempDir elsewhere;
    const std::string outside = (elsewhere.path / "outside.png").string();
    const BrokenCase cases[] = {
        {"voxel texture missing",
         [&](auto& m, auto& d) { voxel_with_texture(m, d, "t/missing.png"); },
         "Resource './mods/t/missing.png' was not available. Error: No such file or directory"},
        {"voxel texture neither square nor a strip",
         [&](auto& m, auto& d) { m.write("t/tall.png", test::png_bytes(16, 32)); voxel_with_texture(m, d, "t/tall.png"); },
         "Can't handle a voxel texture that isn't either square or an animation strip. File: './mods/t/tall.png'"},
        {"voxel script does not compile",
         [](auto& m, auto& d) { m.write("t/bad.lua", "function on_tick(\n"); d.add(VoxelBuilder::create("V:Test", "V", "t/bad.lua")); },
         "Compilation error: ", true},
        {"entity script missing",
         [](auto&, auto& d) { d.add(EntityBuilder::create("E:Test", "E", "t/nothing.lua")); },
         "Compilation error: cannot open ./mods/t/nothing.lua: No such file or directory"},
        {"vertex and fragment files missing: the vertex file is named",
         [&](auto& m, auto& d) { shaders(m, d, false, false, nullptr); },
         "Vertex file './mods/t/a.vert' loading had error: 'No such file or directory'."},
        {"fragment file missing",
         [&](auto& m, auto& d) { shaders(m, d, true, false, nullptr); },
         "Fragment file './mods/t/a.frag' loading had error: 'No such file or directory'."},
        {"geometry file missing, the later of two given",
         [&](auto& m, auto& d) { shaders(m, d, true, true, "t/second.geom"); },
         "Geometry file './mods/t/second.geom' loading had error: 'No such file or directory'."},
        {"shader source not UTF-8",
         [&](auto& m, auto& d) { shaders(m, d, true, true, nullptr); m.write("t/a.frag", std::string("\xff\xfe")); },
         "Fragment file './mods/t/a.frag' loading had error: 'stream did not contain valid UTF-8'."},
        {"texture file missing",
         [](auto&, auto& d) { d.add(TextureBuilder::create("T:Test", "t/none.png")); },
         "Failed to load texture './mods/t/none.png'. Error: No such file or directory"},
        {"texture is a JPEG named .png",
         [](auto& m, auto& d) { m.write("t/photo.png", test::jpeg_bytes(8, 8)); d.add(TextureBuilder::create("T:Test", "t/photo.png")); },
         "Failed to decode texture './mods/t/photo.png' as a PNG image. Error: ", true},
        {"texture is a cut-off PNG",
         [](auto& m, auto& d) {
             // Half of the PNG is kept, so reading the file succeeds and decoding it fails.
             auto png = test::png_bytes(16, 16);
             png.resize(png.size() / 2);
             m.write("t/cut.png", png);
             d.add(TextureBuilder::create("T:Test", "t/cut.png"));
         },
         "Failed to decode texture './mods/t/cut.png' as a PNG image. Error: ", true},
        {"sound file missing",
         [](auto&, auto& d) { d.add(SoundBuilder::create("S:Test", "S", "t/none.mp3")); },
         "Failed to load sound './mods/t/none.mp3'. Error: No such file or directory"},
        {"sound path is a folder",
         [](auto& m, auto& d) { m.write("t/x", ""); d.add(SoundBuilder::create("S:Test", "S", "t")); },
         "Failed to load sound './mods/t'. Error: ", true},
        {"sound is no MPEG audio",
         [](auto& m, auto& d) { m.write("t/noise.mp3", test::png_bytes(16, 16)); d.add(SoundBuilder::create("S:Test", "S", "t/noise.mp3")); },
         "", true},
        {"absolute texture path",
         [](auto&, auto& d) { d.add(TextureBuilder::create("T:Test", "/etc/hostname")); },
         "Mod 't' names the path './mods//etc/hostname', which is refused: absolute paths are not allowed"},
        {"sound path going up",
         [](auto&, auto& d) { d.add(SoundBuilder::create("S:Test", "S", "t/../../secret.mp3")); },
         "Mod 't' names the path './mods/t/../../secret.mp3', which is refused: the path leaves the mods folder"},
        {"voxel texture behind a link leading out",
         [&](auto& m, auto& d) {
             // A real file outside the mods tree, reached through a link inside the mod folder.
             // The path itself names nothing outside; only following the link shows where it
             // leads.
             test::write_bytes(outside, test::png_bytes(16, 16));
             std::filesystem::create_directories(m.mods() / "t");
             std::filesystem::create_symlink(outside, m.mods() / "t/link.png");
             voxel_with_texture(m, d, "t/link.png");
         },
         "Mod 't' names the path './mods/t/link.png', which is refused: it leads out of the mods folder through a link"},
        {"animation settings behind a link leading out",
         [&](auto& m, auto& d) {
             std::filesystem::create_directories(m.mods() / "t");
             m.write("t/strip.png", test::png_bytes(32, 16));
             // The animation settings are read from the texture path plus .toml, so a link at that
             // name is refused as well.
             std::ofstream(outside + ".toml") << "offset = 0\nframe_rate = 1\nframes = [0]\n";
             std::filesystem::create_symlink(outside + ".toml", m.mods() / "t/strip.png.toml");
             voxel_with_texture(m, d, "t/strip.png");
         },
         "Mod 't' names the path './mods/t/strip.png.toml', which is refused: it leads out of the mods folder through a link"},
        {"voxel script going up",
         [](auto&, auto& d) { d.add(VoxelBuilder::create("V:Test", "V", "../v.lua")); },
         "Mod 't' names the path './mods/../v.lua', which is refused: the path leaves the mods folder"},
        {"recipe naming an unknown item",
         [](auto&, auto& d) { d.add(recipe("R:Test", 0, "R", "Bench")); },
         "Failed to find item 'Log:Test' used as input for recipe 'R:Test'"},
        {"construct costing an unknown item",
         [](auto&, auto& d) {
             d.add(ConstructBuilder::create("C:Test", "C", "", "", "", ConstructRotatability::None)
                       .with_cost(WeakItemStack{ItemIdentifier("Gold:Test"), 1, {}}));
         },
         "Failed to find item definition 'Gold:Test' for 'C:Test'"},
        {"model in a .gltf file",
         [](auto&, auto& d) { d.add(ModelBuilder::create("M:Test", "t/m.gltf")); },
         "Unrecognized file format. '.gltf' is supported."},
        {"model without the standard shader",
         [](auto& m, auto& d) { m.copy_fixture("models/test_model.glb", "t/m.glb"); d.add(ModelBuilder::create("M:Test", "t/m.glb")); },
         "Model './mods/t/m.glb' needs the shader 'Standard:Kestrunia', which no mod loaded."},
        {"model file cut short",
         [](auto& m, auto& d) {
             m.write("t/s.vert", "");
             m.write("t/s.frag", "");
             d.add(ShaderBuilder::create("Standard:Kestrunia", "t/s.vert", "t/s.frag"));
             m.copy_fixture("models/test_model.glb", "t/m.glb");
             // The model file is cut to 100 bytes after copying. For this case, and for the
             // non-MPEG sound, any non-empty error passes.
             std::filesystem::resize_file(m.mods() / "t/m.glb", 100);
             d.add(ModelBuilder::create("M:Test", "t/m.glb"));
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModsFolder mods;
        ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
        c.make(mods, mod);
        AssetLoader loader(quiet_options());
        loader.add_mod(std::move(mod));
        HeadlessClientSink sink;
        testing::internal::CaptureStdout();
        std::size_t progressed = 0;
        LoadStatus first = loader.iterate(sink);
        // Progress calls are counted, up to 10; the first status that is not progress must be the
        // error.
        for (; first.progress() && progressed < 10; first = loader.iterate(sink)) ++progressed;
        // One more call must give the same error, since the loader stays on the failing builder.
        LoadStatus second = loader.iterate(sink);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(first.error(), nullptr);
        if (c.prefix)
            EXPECT_EQ(first.error()->rfind(c.expected, 0), 0u) << *first.error();
        else
            EXPECT_EQ(*first.error(), c.expected);
        EXPECT_FALSE(first.error()->empty());
        ASSERT_NE(second.error(), nullptr);
        EXPECT_EQ(*second.error(), *first.error());
        // Only the builders that loaded before the failure are counted.
        EXPECT_EQ(loader.loaded_count(), progressed);
    }
}

// Both voxels come before either item in stage order, so the duplicate voxel stops loading before
// any item is reached.
TEST(AssetLoader, ASecondDefinitionOfAnIdentifierStopsLoadingAndTheFirstStays) {
    ModsFolder mods;
    mods.write("a/stone.lua", "");
    mods.write("b/stone.lua", "");
    ModData a(ModInfo{"a", "A", "", {}, {}, "a/main.lua", "1"});
    ModData b(ModInfo{"b", "B", "", {}, {}, "b/main.lua", "1"});
    a.add(VoxelBuilder::create("Stone:Kestrunia", "Stone A", "a/stone.lua"));
    b.add(VoxelBuilder::create("Stone:Kestrunia", "Stone B", "b/stone.lua"));
    a.add(ItemBuilder::create("Gem:Test", "Gem", "", ""));
    b.add(ItemBuilder::create("Gem:Test", "Gem again", "", ""));
    AssetLoader loader(quiet_options());
    loader.add_mod(std::move(a));
    loader.add_mod(std::move(b));
    HeadlessClientSink sink;

    testing::internal::CaptureStdout();
    // Mod a's voxel loads first, since mod a was added first.
    EXPECT_EQ(*loader.iterate(sink).progress(), "Loaded Voxel 'Stone:Kestrunia'");
    for (int i = 0; i < 3; ++i) {
        LoadStatus s = loader.iterate(sink);
        ASSERT_NE(s.error(), nullptr);
        EXPECT_EQ(*s.error(), "Duplicate voxel. Voxel 'Stone:Kestrunia' already exists!");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Asset Loader | Loaded Voxel 'Stone:Kestrunia'\n");  // errors print nothing
    EXPECT_EQ(loader.loaded_count(), 1u);
    // The first definition stays registered; the second never replaces it.
    EXPECT_EQ(loader.get_voxel_prefab(VoxelIdentifier("Stone:Kestrunia"))->name, "Stone A");
    EXPECT_TRUE(loader.items().empty());  // later stages are never reached
}

TEST(AssetLoader, DuplicateMessagesNameEachKind) {
    ModsFolder mods;
    mods.write("t/a.vert", "");
    mods.write("t/a.frag", "");
    mods.write("t/i.png", test::png_bytes(2, 2));
    mods.write("t/e.lua", "");
    mods.copy_fixture("sound/tone.mp3", "t/tone.mp3");
    struct Case {
        std::function<void(ModData&)> add;
        std::string expected;
    };
    const Case cases[] = {
        {[](ModData& d) { d.add(ShaderBuilder::create("X:Test", "t/a.vert", "t/a.frag")); }, "Duplicate shader. Shader 'X:Test' already exists!"},
        {[](ModData& d) { d.add(TextureBuilder::create("X:Test", "t/i.png")); }, "Duplicate texture. Texture 'X:Test' already exists!"},
        {[](ModData& d) { d.add(EntityBuilder::create("X:Test", "X", "t/e.lua")); }, "Duplicate entity. Entity 'X:Test' already exists!"},
        {[](ModData& d) { d.add(ItemBuilder::create("X:Test", "X", "", "")); }, "Duplicate item. Item 'X:Test' already exists!"},
        {[](ModData& d) { d.add(ConstructBuilder::create("X:Test", "X", "", "", "", ConstructRotatability::None)); }, "Duplicate construct. Construct 'X:Test' already exists!"},
        {[](ModData& d) { d.add(RecipeBuilder::new_basic("X:Test", "X", 0, "")); }, "Duplicate recipe. Recipe 'X:Test' already exists!"},
        {[](ModData& d) { d.add(toggle_setting("X:Test")); }, "Duplicate setting. Setting 'X:Test' already exists!"},
        {[](ModData& d) { d.add(SoundBuilder::create("X:Test", "X", "t/tone.mp3")); }, "Duplicate sound. Sound 'X:Test' already exists!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
        c.add(mod);
        // Adding the same builder twice to one mod produces the duplicate.
        c.add(mod);
        AssetLoader loader(quiet_options());
        loader.add_mod(std::move(mod));
        HeadlessClientSink sink;
        testing::internal::CaptureStdout();
        auto statuses = run(loader, sink);
        testing::internal::GetCapturedStdout();
        // run stops at the error, so there is one Loaded status followed by the error.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[1], "Error: " + c.expected);
    }
}

TEST(AssetLoader, AFailedBuilderIsRetriedOnlyAfterTheRetryIntervalThenLoads) {
    ModsFolder mods;
    ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
    mod.add(TextureBuilder::create("T:Test", "t/late.png"));
    AssetLoaderOptions options = quiet_options();
    // An hour-long interval rules out any retry while the test runs.
    options.retry_interval = std::chrono::hours(1);
    AssetLoader loader(options);
    loader.add_mod(std::move(mod));
    HeadlessClientSink sink;

    // The file does not exist yet, so the first call fails.
    ASSERT_NE(loader.iterate(sink).error(), nullptr);
    mods.write("t/late.png", test::png_bytes(4, 4));
    // Within the interval the file is not looked at again.
    const LoadStatus throttled = loader.iterate(sink);
    ASSERT_NE(throttled.error(), nullptr);
    EXPECT_EQ(*throttled.error(), "Failed to load texture './mods/t/late.png'. Error: No such file or directory");

    // A second loader with a zero interval reads the file again on its next call and this time
    // loads it.
    AssetLoader eager(quiet_options());
    ModData again(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
    again.add(TextureBuilder::create("T:Test", "t/missing_then_present.png"));
    eager.add_mod(std::move(again));
    ASSERT_NE(eager.iterate(sink).error(), nullptr);
    mods.write("t/missing_then_present.png", test::png_bytes(4, 4));
    testing::internal::CaptureStdout();
    const LoadStatus fixed = eager.iterate(sink);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(fixed.progress(), nullptr);
    EXPECT_EQ(*fixed.progress(), "Loaded Texture 'T:Test'");
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// Records what loading hands to the GPU side; makes no GPU object.
class RecordingArray final : public VoxelTextureArrayGpu {
public:
    // Records each tick it is given. The vector is mutable because the overridden method is const.
    void update_animation(std::uint64_t tick) const override { ticks.push_back(tick); }
    mutable std::vector<std::uint64_t> ticks;
};

// Reports that it makes GPU objects, so the loader takes its GPU paths, yet it returns null
// handles and records every input it gets.
class RecordingSink final : public ClientSink {
public:
    bool makes_gpu_objects() const override { return true; }
    std::variant<std::shared_ptr<const Shader>, std::string> create_shader(const ShaderSources& s) override {
        shader_sources.push_back(s.vertex.text + "|" + s.fragment.text);
        // A non-empty shader_error is returned as the failure, which lets a test check how sink
        // errors are wrapped.
        if (!shader_error.empty()) return shader_error;
        return std::shared_ptr<const Shader>();
    }
    std::variant<std::shared_ptr<const GpuTexture>, std::string> create_texture(const RgbaImage& image) override {
        textures.push_back(image);
        return std::shared_ptr<const GpuTexture>();
    }
    AudioPlayerCell audio_player() override { return headless.audio_player(); }
    GuiTexture register_gui_texture(const Texture& t) override {
        // Ids count up from 100, so the first registration gets 101 and the next gets 102.
        return {++gui_ids, static_cast<float>(t.width), static_cast<float>(t.height)};
    }
    void release_gui_texture(std::uint64_t id) override { released.push_back(id); }
    std::variant<std::shared_ptr<const VoxelTextureArrayGpu>, std::string> create_voxel_textures(
        std::span<const RgbaImage> l, std::span<const VoxelAnimation> a) override {
        layers.assign(l.begin(), l.end());
        animations.assign(a.begin(), a.end());
        // Returns the shared recording array, so tests can check that animation ticks reach it.
        return array;
    }
    std::variant<std::shared_ptr<const gl::Program>, std::string> create_compute_program(const std::string& path,
                                                                                        const std::string& source) override {
        compute_sources.push_back(path + ":" + source);
        return std::shared_ptr<const gl::Program>();
    }

    HeadlessClientSink headless;
    std::string shader_error;
    std::vector<std::string> shader_sources, compute_sources;
    std::vector<RgbaImage> textures, layers;
    std::vector<VoxelAnimation> animations;
    std::vector<std::uint64_t> released;
    std::uint64_t gui_ids = 100;
    std::shared_ptr<RecordingArray> array = std::make_shared<RecordingArray>();
};

TEST(AssetLoader, ShaderSourcesGoToTheSinkAndItsFailureIsWrapped) {
    ModsFolder mods;
    mods.write("t/a.vert", "VERT");
    mods.write("t/a.frag", "FRAG");
    ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
    mod.add(ShaderBuilder::create("Sky:Test", "t/a.vert", "t/a.frag"));
    AssetLoader loader(quiet_options());
    loader.add_mod(std::move(mod));
    RecordingSink sink;
    sink.shader_error = "fragment stage failed";
    const LoadStatus s = loader.iterate(sink);
    ASSERT_NE(s.error(), nullptr);
    // The sink's error text is wrapped with the shader identifier.
    EXPECT_EQ(*s.error(), "Shader 'Sky:Test' loading had error: 'fragment stage failed'.");
    EXPECT_EQ(sink.shader_sources, std::vector<std::string>{"VERT|FRAG"});
}

// The 1x2 image is handed over as 8 RGBA bytes, the red row first and the blue row second.
TEST(AssetLoader, TexturesReachTheSinkDecodedAsPngWhateverTheirName) {
    ModsFolder mods;
    // Red above blue, handed over top row first.
    mods.write("t/rb.jpg", test::png_bytes(1, 2, [](int, int y) {
        return y == 0 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    }));
    ModData mod(ModInfo{"t", "Test", "", {}, {}, "t/main.lua", "1"});
    mod.add(TextureBuilder::create("RedBlue:Test", "t/rb.jpg"));  // PNG content, whatever the name
    AssetLoader loader(quiet_options());
    loader.add_mod(std::move(mod));
    RecordingSink sink;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(loader, sink).back(), "Done");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sink.textures.size(), 1u);
    EXPECT_EQ(sink.textures[0].pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    const auto& texture = *loader.textures().at(TextureIdentifier("RedBlue:Test"));
    EXPECT_EQ(texture.width, 1u);
    EXPECT_EQ(texture.height, 2u);
}

TEST(AssetLoader, ConsumeBuildsBothStores) {
    ModsFolder mods;
    ModData mod = full_mod(mods);
    mods.write("t/lava.png", test::png_bytes(48, 16));
    mods.write("t/lava.png.toml", "offset = 0\nframe_rate = 10\nframes = [0, 1, 2, 1]\n");
    mod.add(VoxelBuilder::create("Lava:Test", "Lava", "t/stone.lua").with_model(VoxelModel::solid_cube_all_sides("t/lava.png")));
    mod.add(recipe("Boards:Test", 5, "Boards", "Bench"));
    mod.add(recipe("Axe:Test", 5, "Axe", "Bench"));
    mod.add(recipe("Last:Test", -1, "Last", "Bench"));
    mods.write("shaders/lighting.comp", "COMPUTE");
    // A preferences file keyed by setting identifier that turns the toggle on.
    mods.write("prefs.toml", "[\"Flag:Test\"]\nToggle = true\n");

    AssetLoaderOptions options = quiet_options();
    options.lighting_program = "./mods/shaders/lighting.comp";
    options.preferences = "mods/prefs.toml";
    AssetLoader loader(options);
    loader.add_mod(std::move(mod));
    RecordingSink sink;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(loader, sink).back(), "Done");
    auto consumed = std::move(loader).consume(sink);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<LoadedAssets>(consumed)) << std::get<std::string>(consumed);
    const Assets& assets = *std::get<LoadedAssets>(consumed).assets;
    const ClientAssets& client = *std::get<LoadedAssets>(consumed).client_assets;

    // 15 is the 11 builders of full_mod plus the lava voxel and the three added recipes.
    EXPECT_EQ(assets.asset_count, 15u);
    ASSERT_EQ(assets.mods.size(), 1u);
    EXPECT_EQ(assets.mods[0].identifier, "t");
    EXPECT_GT(assets.load_time.count(), 0);
    EXPECT_EQ(assets.voxel_prefabs.size(), 2u);
    EXPECT_NE(assets.get_entity_prefab(EntityIdentifier("Walker:Test")), nullptr);
    EXPECT_NE(assets.get_construct(ConstructIdentifier("Wall:Test")), nullptr);
    // Preferences are applied after the reset to defaults.
    EXPECT_TRUE(assets.get_setting(SettingIdentifier("Flag:Test"))->is_current_toggled_on());

    // Station lists: priority ascending as unsigned, equal priorities by name descending.
    const auto* bench = assets.get_crafter_recipes("Bench");
    ASSERT_NE(bench, nullptr);
    std::vector<std::string> names;
    for (const auto& r : *bench) names.push_back(r->name);
    // Planks has priority 0 and comes first. -1 read as unsigned is the largest value, so Last
    // ends the list, and Boards and Axe share priority 5 and go by name descending.
    EXPECT_EQ(names, (std::vector<std::string>{"Planks", "Boards", "Axe", "Last"}));

    // Every texture has a GUI id with its image size; the array got both layers and the strip.
    EXPECT_EQ(client.get_gui_texture(TextureIdentifier("Icon:Test")), (GuiTexture{101, 16.0f, 32.0f}));
    EXPECT_FALSE(client.get_gui_texture(TextureIdentifier("None:Test")));
    EXPECT_EQ(sink.layers.size(), 2u);
    ASSERT_EQ(sink.animations.size(), 1u);
    // The 48x16 strip splits into 48/16 = 3 square frames. The frame list names four steps, but
    // only three distinct frame images exist.
    EXPECT_EQ(sink.animations[0].frame_images.size(), 3u);
    // The lava strip is layer 1 and the stone texture holds the other layer, which makes 2 layers
    // in all.
    EXPECT_EQ(sink.animations[0].layer, 1u);
    EXPECT_EQ(sink.compute_sources, std::vector<std::string>{"./mods/shaders/lighting.comp:COMPUTE"});
    EXPECT_EQ(client.shaders().size(), 1u);
    EXPECT_EQ(client.sounds().size(), 1u);
    ASSERT_NE(client.get_model(ModelIdentifier("Box:Test")), nullptr);
    EXPECT_FALSE(client.get_model(ModelIdentifier("Box:Test"))->animations.empty());
    EXPECT_NE(client.get_sound(SoundIdentifier("Beep:Test")), nullptr);

    // The animations are the array's to show, every frame.
    client.update_animation(40);
    // The client passes the tick straight to the array it got from the sink.
    EXPECT_EQ(sink.array->ticks, std::vector<std::uint64_t>{40});
    ASSERT_EQ(client.voxel_animations().size(), 1u);
    EXPECT_TRUE(client.voxel_animations()[0].frame_images.empty());  // the frames live on the GPU
}

TEST(AssetLoader, ConsumeFailsWithoutTheLightingProgramOnlyWhenDrawing) {
    ModsFolder mods;
    AssetLoaderOptions options = quiet_options();
    options.lighting_program = "./mods/kestrunia/assets/shaders/lighting.comp";

    AssetLoader headless(options);
    HeadlessClientSink none;
    // No mods are queued, so the first call is already Done.
    ASSERT_TRUE(headless.iterate(none).done());
    auto fine = std::move(headless).consume(none);
    ASSERT_TRUE(std::holds_alternative<LoadedAssets>(fine));
    // No voxel texture at all: the array still gets one white layer.
    EXPECT_EQ(std::get<LoadedAssets>(fine).client_assets->voxel_textures(), nullptr);

    AssetLoader drawing(options);
    RecordingSink sink;
    // The recording sink makes GPU objects, so consume needs the lighting program, whose file does
    // not exist.
    ASSERT_TRUE(drawing.iterate(sink).done());
    auto failed = std::move(drawing).consume(sink);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed).rfind("The lighting program './mods/kestrunia/assets/shaders/lighting.comp' "
                                                  "could not be read: No such file or directory",
                                                  0),
              0u)
        << std::get<std::string>(failed);
    // A single white layer of 4 RGBA bytes, made even though no voxel has a texture.
    ASSERT_EQ(sink.layers.size(), 1u);
    EXPECT_EQ(sink.layers[0].pixels, (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST(ClientAssets, ARuntimeTextureReplacesTheEntryAndItsGuiRegistration) {
    ClientAssets client;
    RecordingSink sink;
    const TextureIdentifier id("UGC_STEAM_1_SKIN");
    // Registering the same identifier again replaces the texture entry and its GUI entry instead
    // of adding new ones.
    client.create_replace_runtime_texture(sink, Texture{id, nullptr, 64, 64});
    auto second = client.create_replace_runtime_texture(sink, Texture{id, nullptr, 32, 16});
    EXPECT_EQ(client.textures().size(), 1u);
    EXPECT_EQ(client.gui_textures().size(), 1u);
    EXPECT_EQ(client.get_texture(id), second);
    // The second registration takes id 102 and reports the new 32x16 size, and the old id 101 is
    // released through the sink.
    EXPECT_EQ(client.get_gui_texture(id), (GuiTexture{102, 32.0f, 16.0f}));
    EXPECT_EQ(sink.released, std::vector<std::uint64_t>{101});
}

}  // namespace
}  // namespace kest
