// Loading onto a real (headless) GL context: the base mod's programs link, its textures and voxel
// layers reach the GPU, and the lighting program compiles.
#include "render/gl_client_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "content/game_content.hpp"
#include "support/gl_fixture.hpp"
#include "support/mods_folder.hpp"

namespace kest {
namespace {

// Each test gets a GL context from `GlTest` and a sink whose audio player runs on a null audio
// engine.
class GlClientSinkTest : public test::GlTest {
protected:
    GlClientSink sink{AudioPlayerCell::make(AudioPlayer(make_null_audio_engine()))};
};

TEST_F(GlClientSinkTest, TheBaseModLoadsOntoTheGpu) {
    test::ModsFolder folder;
    folder.copy_base_mod();
    content::DiscoveryOptions options;
    // The loader does not watch scripts here, and its preferences are cleared so the load starts
    // from none.
    options.loader.watch_scripts = false;
    options.loader.preferences.clear();
    // The loader's printing is captured and thrown away; only the returned value is checked.
    testing::internal::CaptureStdout();
    auto consumed = content::load_game_content(sink, options);
    testing::internal::GetCapturedStdout();
    // The result is either the loaded assets or an error string, which is printed when the
    // assertion fails.
    ASSERT_TRUE(std::holds_alternative<LoadedAssets>(consumed)) << std::get<std::string>(consumed);
    const ClientAssets& client = *std::get<LoadedAssets>(consumed).client_assets;

    for (const auto& [id, shader] : client.shaders()) {
        ASSERT_NE(shader, nullptr) << id;
        // A program id of 0 is no GL object, so each shader must have been built into a real
        // program.
        EXPECT_NE(shader->program.id(), 0u) << id;
    }
    const auto logo = client.get_texture(TextureIdentifier("Logo_en:Kestrunia"));
    ASSERT_NE(logo, nullptr);
    ASSERT_NE(logo->image, nullptr);
    EXPECT_EQ(logo->image->texture.format(), gl::TextureFormat::Srgb8Alpha8);
    const auto gui = client.get_gui_texture(TextureIdentifier("Logo_en:Kestrunia"));
    ASSERT_TRUE(gui);
    // The GUI handle is the id of the image's own GUI view, and its width is the texture's width
    // as a float.
    EXPECT_EQ(gui->id, logo->image->gui_view.id());
    EXPECT_EQ(gui->width, static_cast<float>(logo->image->texture.width()));
    ASSERT_NE(client.lighting_program(), nullptr);
    EXPECT_NE(client.lighting_program()->id(), 0u);
    ASSERT_NE(client.voxel_textures(), nullptr);
    // Both ticks only have to run on the loaded voxel array without failing.
    client.update_animation(0);
    client.update_animation(123);
}

TEST_F(GlClientSinkTest, AProgramThatDoesNotCompileNamesItsShaderAndStage) {
    test::ModsFolder folder;
    folder.write("t/a.vert", "#version 450 core\nvoid main() { gl_Position = vec4(0.0); }\n");
    folder.write("t/a.frag", "#version 450 core\nout vec4 c;\nvoid main() { c = nothing; }\n");
    AssetLoaderOptions options;
    options.watch_scripts = false;
    AssetLoader loader(options);
    // A mod built by hand with a single shader whose fragment stage cannot compile.
    ModData mod(ModInfo{"t", "T", "", {}, {}, "t/main.lua", "1"});
    mod.add(ShaderBuilder::create("Broken:Test", "t/a.vert", "t/a.frag"));
    loader.add_mod(std::move(mod));
    const LoadStatus s = loader.iterate(sink);
    ASSERT_NE(s.error(), nullptr);
    // `rfind(prefix, 0) == 0` tests whether the message starts with the prefix: it names the
    // shader, the stage and the path under `./mods`, and the compiler's log follows.
    EXPECT_EQ(s.error()->rfind("Shader 'Broken:Test' loading had error: 'fragment stage './mods/t/a.frag' failed to "
                               "compile: ",
                               0),
              0u)
        << *s.error();
}

}  // namespace
}  // namespace kest
