// The base mod's shaders: each passes the reference GLSL checker, and each program builds on the
// driver with the inputs, uniforms and outputs the renderer feeds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>

#include "support/gl_fixture.hpp"

using namespace kest;
namespace fs = std::filesystem;

namespace {

// Lists every file in the shader directory whose extension is one of the four stages. Each path
// goes in single quotes on one command line, so a single validator run covers all of them and its
// combined output explains any failure.
TEST(BaseShadersTest, EveryShaderFilePassesTheGlslChecker) {
    // Files with any other extension are skipped, because the checker picks each file's stage from
    // its extension.
    const std::set<std::string> stages = {".vert", ".frag", ".geom", ".comp"};
    std::string files;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(kest::test::shader_dir())) {
        if (!stages.count(entry.path().extension().string())) continue;
        const std::string path = entry.path().string();
        // The paths are wrapped in single quotes for the shell that popen starts, so a path
        // containing a quote would break the command; the test stops there instead.
        ASSERT_EQ(path.find('\''), std::string::npos);
        files += " '" + path + "'";
        ++count;
    }
    // Guards against an empty or wrongly located shader directory, which would otherwise run the
    // checker on no files at all.
    ASSERT_GT(count, 0);
    // One run checks them all (the stage comes from each file's extension) and names each failure.
    std::FILE* pipe = popen(("glslangValidator" + files + " 2>&1").c_str(), "r");
    // popen returns null when it cannot start the process, and reading from a null stream below
    // would be undefined.
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose gives the wait status, not the exit code, so it must be unpacked with WIFEXITED and
    // WEXITSTATUS.
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    // The shell exits with 127 when it cannot find the command, so a missing tool gets its own
    // message instead of an empty checker log.
    ASSERT_NE(WEXITSTATUS(status), 127) << "glslangValidator is not installed (Debian: glslang-tools)";
    // Any other nonzero status means at least one file failed to check; the captured output names
    // it.
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

// An empty subclass, so every program test gets GlTest's setup under its own suite name.
class BaseProgramTest : public kest::test::GlTest {};

// One uniform the renderer sets: its name, its GL type enum, and whether the program must keep it.
struct Expected {
    const char* name;
    GLenum type;
    bool required;  // else: the program may leave it out, but not give it another type
};

// Looks up each expected uniform by name. A missing uniform fails only when it is required, so a
// linker may drop an unused optional one. A uniform that is present must always have the expected
// type.
void expect_uniforms(const gl::Program& p, std::initializer_list<Expected> list) {
    for (const Expected& e : list) {
        const gl::UniformInfo* u = p.uniform(e.name);
        if (!u) {
            EXPECT_FALSE(e.required) << p.label() << " lacks uniform " << e.name;
            continue;
        }
        // Compares the glsl_type_name results for both enums, so a mismatch is reported in those
        // names and not as raw enum numbers.
        EXPECT_EQ(gl::glsl_type_name(u->type), gl::glsl_type_name(e.type)) << p.label() << " uniform " << e.name;
    }
}

// The geometry passes write colour to output 0 and normals to output 1, and each program must bind
// its outputs to exactly these locations.
void expect_gbuffer_outputs(const gl::Program& p) {
    EXPECT_EQ(p.output_location("color"), 0) << p.label();
    EXPECT_EQ(p.output_location("normals"), 1) << p.label();
}

// Each base_program call takes a label and the vertex and fragment files, plus an optional
// geometry file, and the test then checks that program's uniforms against what its pass sets.
TEST_F(BaseProgramTest, WorldPassProgramsTakeWhatThePassesFeedThem) {
    using kest::test::base_program;
    const auto sky = base_program("Skybox:Kestrunia", "sky.vert", "sky.frag");
    expect_uniforms(sky, {{"projection", GL_FLOAT_MAT4, true}, {"view", GL_FLOAT_MAT4, true},
                          {"horizon", GL_FLOAT_VEC3, true}, {"zenith", GL_FLOAT_VEC3, true}, {"nadir", GL_FLOAT_VEC3, true}});

    // Lighting reads the light volume as a 3D image, but reads normals and depth through
    // multisample samplers.
    const auto lighting = base_program("Lighting:Kestrunia", "fullscreen.vert", "lighting.frag");
    expect_uniforms(lighting, {{"lighting_map", GL_IMAGE_3D, true}, {"sun_light", GL_FLOAT_VEC3, true},
                               {"inverse_view", GL_FLOAT_MAT4, true}, {"inverse_projection", GL_FLOAT_MAT4, true},
                               {"normals", GL_SAMPLER_2D_MULTISAMPLE, true}, {"depth", GL_SAMPLER_2D_MULTISAMPLE, true}});

    const auto blur = base_program("Blur:Kestrunia", "fullscreen.vert", "blur.frag");
    expect_uniforms(blur, {{"albedo", GL_SAMPLER_2D, true}});

    // In the final blit only inverse_view is optional; all the fog and sky settings must be
    // present.
    const auto final_blit = base_program("FinalBlit:Kestrunia", "fullscreen.vert", "final_blit.frag");
    expect_uniforms(final_blit, {{"albedo", GL_SAMPLER_2D_MULTISAMPLE, true}, {"depth", GL_SAMPLER_2D_MULTISAMPLE, true},
                                 {"lighting", GL_SAMPLER_2D, true}, {"inverse_projection", GL_FLOAT_MAT4, true},
                                 {"inverse_view", GL_FLOAT_MAT4, false}, {"sky_color", GL_FLOAT_VEC3, true},
                                 {"fog_color", GL_FLOAT_VEC3, true}, {"fog_start", GL_FLOAT, true},
                                 {"fog_end", GL_FLOAT, true}});
}

TEST_F(BaseProgramTest, GeometryProgramsWriteColourAndNormals) {
    using kest::test::base_program;
    // Both voxel programs share this list; the lighting uniforms are optional, so a program may
    // drop them but may not retype them.
    const std::initializer_list<Expected> voxel = {
        {"projection", GL_FLOAT_MAT4, true},  {"view", GL_FLOAT_MAT4, true},
        {"tint", GL_FLOAT_VEC4, true},        {"scale", GL_FLOAT, true},
        {"voxelTextures", GL_SAMPLER_2D_ARRAY, true}, {"lighting_map", GL_IMAGE_3D, false},
        {"sun_light", GL_FLOAT_VEC3, false},  {"light_offset", GL_INT_VEC3, false}};
    // The chunk program expands its vertex input "data" (location 0) through the voxel_face
    // geometry shader.
    const auto chunk = base_program("ChunkVoxelStandard:Kestrunia", "chunk_voxel.vert", "voxel.frag", "voxel_face.geom");
    expect_uniforms(chunk, voxel);
    expect_gbuffer_outputs(chunk);
    EXPECT_EQ(chunk.input_location("data"), 0);

    const auto single = base_program("WorldVoxelStandard:Kestrunia", "world_voxel.vert", "voxel.frag", "voxel_face.geom");
    expect_uniforms(single, voxel);
    // The single-voxel program must also take world_position, while its fog uniforms are optional.
    expect_uniforms(single, {{"world_position", GL_INT_VEC3, true}, {"fog_color", GL_FLOAT_VEC3, false},
                             {"fog_start", GL_FLOAT, false}, {"fog_end", GL_FLOAT, false}});
    expect_gbuffer_outputs(single);
    EXPECT_EQ(single.input_location("data"), 0);

    // Standard meshes take three vertex attributes in the fixed order position 0, normal 1, uv 2.
    const auto standard = base_program("Standard:Kestrunia", "standard.vert", "standard.frag");
    expect_uniforms(standard, {{"model", GL_FLOAT_MAT4, true}, {"view", GL_FLOAT_MAT4, true},
                               {"projection", GL_FLOAT_MAT4, true}, {"tint", GL_FLOAT_VEC4, true},
                               {"albedo_texture", GL_SAMPLER_2D, true}, {"lighting_map", GL_IMAGE_3D, false},
                               {"sun_light", GL_FLOAT_VEC3, false}, {"light_offset", GL_INT_VEC3, false}});
    expect_gbuffer_outputs(standard);
    EXPECT_EQ(standard.input_location("position"), 0);
    EXPECT_EQ(standard.input_location("normal"), 1);
    EXPECT_EQ(standard.input_location("uv"), 2);
}

TEST_F(BaseProgramTest, TheLightProgramTakesTheVolumesAndItsSettings) {
    const auto program = kest::test::base_compute_program();
    expect_uniforms(program, {{"lighting_read", GL_IMAGE_3D, true}, {"lighting_write", GL_IMAGE_3D, true},
                              {"voxel_map", GL_UNSIGNED_INT_IMAGE_3D, true}, {"lighting_out", GL_IMAGE_3D, true},
                              {"read_offset", GL_INT_VEC3, true}, {"decay_rate", GL_FLOAT, true},
                              {"sun_light", GL_FLOAT_VEC3, true}, {"sun_height", GL_UNSIGNED_INT, true}});
    GLint local[3] = {};
    // GL_COMPUTE_WORK_GROUP_SIZE writes three ints. Only their product is checked, so any shape
    // with 1000 invocations passes (10×10×10 or 1000×1×1).
    glGetProgramiv(program.id(), GL_COMPUTE_WORK_GROUP_SIZE, local);
    EXPECT_EQ(local[0] * local[1] * local[2], 1000);
}

}  // namespace
