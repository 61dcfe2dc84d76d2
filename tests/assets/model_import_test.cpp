/*
 * Covers the glTF importer against the committed test model, checking its node tree, mesh
 * conversion, materials, textures and animation sampling. It also covers how load_model checks
 * paths, and the refusal, with a reason, of documents written in the test that are each wrong in
 * one way. Doc assembles a one-triangle animated document from replaceable JSON fragments over a
 * fixed binary chunk, and each case edits one fragment or byte. Further tests cover container and
 * JSON bounds, the budget each limit enforces, every truncation, and random mutations with peak
 * memory measured. The last tests load the base mod's shipped models and check their rest pose and
 * that their animations loop.
 */
#include "support/source_dir.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <glm/gtc/matrix_transform.hpp>

#include "assets/model.hpp"
#include "assets/model_animation.hpp"
#include "model_glb.hpp"
#include "util/rng.hpp"

#include "support/allocation_meter.hpp"
#include "support/image_files.hpp"

using namespace kest;
using namespace kest::test;

namespace {

// Loaded once for all tests through a function-local static. A load error becomes an exception,
// which the test that first asks for the model reports.
const Model& test_model() {
    static const Model model = [] {
        auto r = load_model(ModelIdentifier("Test:Kestrunia"), kTestModelPath);
        if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
        return std::get<Model>(std::move(r));
    }();
    return model;
}

// at() throws on an id outside node_names, so a bad id fails the test rather than reading out of
// range.
const std::string& node_name(const Model& m, std::uint32_t id) { return m.node_names.at(id); }

TEST(ModelImport, NodeTreeHoldsTheRootsOfBothScenes) {
    const Model& m = test_model();
    EXPECT_EQ(m.identifier.identifier(), "Test:Kestrunia");
    // Each scene's root appears in m.objects, in scene order.
    ASSERT_EQ(m.objects.size(), 2u);

    const ModelObject& body = m.objects[0];
    EXPECT_EQ(body.name, "Body");
    EXPECT_TRUE(near(body.transform, glm::translate(glm::mat4(1.0f), {0, 1, 0})));
    ASSERT_EQ(body.children.size(), 2u);
    const ModelObject& arm = body.children[0];
    EXPECT_EQ(arm.name, "Arm");
    // Translation (1, 0, 0) applied after a 90-degree turn about z, as T × R.
    const glm::mat4 arm_expected =
        glm::rotate(glm::translate(glm::mat4(1.0f), {1, 0, 0}), glm::radians(90.0f), glm::vec3(0, 0, 1));
    EXPECT_TRUE(near(arm.transform, arm_expected, 1e-5f));
    EXPECT_EQ(arm.mesh, body.mesh) << "nodes sharing a glTF mesh share its converted data";
    const ModelObject& unnamed = body.children[1];
    EXPECT_EQ(unnamed.name, "Unknown Node");
    EXPECT_TRUE(near(unnamed.transform, glm::scale(glm::mat4(1.0f), {2, 2, 2})));

    const ModelObject& extra = m.objects[1];  // the second scene's root, given as a matrix
    EXPECT_EQ(extra.name, "Extra");
    EXPECT_TRUE(near(extra.transform, glm::translate(glm::mat4(1.0f), {5, 0, 0})));
    EXPECT_FALSE(extra.mesh.has_value()) << "a node without a mesh has none, not an empty list";
    ASSERT_EQ(extra.children.size(), 1u);
    EXPECT_EQ(extra.children[0].name, "Unknown Node");
    EXPECT_EQ(extra.children[0].name_id, unnamed.name_id) << "unnamed nodes share one name";

    // Each object's name_id indexes node_names and leads back to its own name.
    for (const ModelObject* o : {&body, &arm, &unnamed, &extra}) EXPECT_EQ(node_name(m, o->name_id), o->name);
}

TEST(ModelImport, MeshDataIsConvertedToTheVertexFormat) {
    const Model& m = test_model();
    ASSERT_EQ(m.meshes.size(), 2u);
    // m.meshes is indexed by an object's mesh. Each entry is a list of primitives converted to
    // ModelMesh.
    const ModelMesh& cube = m.meshes[*m.objects[0].mesh].at(0);
    EXPECT_EQ(cube.name, "Cube");
    EXPECT_EQ(cube.mode, ModelPrimitiveMode::Triangles);
    EXPECT_EQ(cube.vertices.size(), 24u);
    ASSERT_EQ(cube.indices.size(), 36u);  // 16-bit indices
    EXPECT_EQ((std::vector<std::uint32_t>(cube.indices.begin(), cube.indices.begin() + 6)),
              (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    // The v coordinate is flipped to 1 - v, so glTF (0, 0) becomes (0, 1).
    EXPECT_EQ(cube.vertices[0], (ModelVertex{{-0.5f, 0.5f, 0.5f}, {0, 0, 1}, {0.0f, 1.0f}}));  // glTF uv (0, 0)
    EXPECT_EQ(cube.material, 0u);

    const auto& unnamed = m.meshes[*m.objects[0].children[1].mesh];
    ASSERT_EQ(unnamed.size(), 2u);
    const ModelMesh& triangle = unnamed[0];
    EXPECT_EQ(triangle.name, "Unknown Mesh");
    ASSERT_EQ(triangle.vertices.size(), 3u);
    EXPECT_EQ(triangle.vertices[1].position, glm::vec3(1, 0, 0)) << "the sparse substitution replaces (9, 9, 9)";
    EXPECT_EQ(triangle.vertices[0].uv, glm::vec2(0.25f, 1.0f)) << "glTF uv (0.25, 0) becomes (0.25, 1)";
    EXPECT_EQ(triangle.indices, (std::vector<std::uint32_t>{0, 1, 2})) << "8-bit indices widened";
    EXPECT_EQ(triangle.material, 1u);

    const ModelMesh& bare = unnamed[1];
    EXPECT_EQ(bare.mode, ModelPrimitiveMode::Lines);
    EXPECT_EQ(bare.indices, (std::vector<std::uint32_t>{0, 1, 2})) << "no indices: the vertices in order";
    EXPECT_EQ(bare.vertices[1].uv, glm::vec2(1.0f, 1.0f));
    // 16384 / 65535 is the unsigned 16-bit value scaled to 0..1.
    EXPECT_NEAR(bare.vertices[2].uv.x, 16384.0f / 65535.0f, 1e-7f) << "normalised 16-bit coordinates";
    EXPECT_EQ(bare.vertices[2].uv.y, 0.0f);
    // Index 3 is the fourth material, the "Default Material" added after the file's own three.
    EXPECT_EQ(bare.material, 3u) << "a primitive without a material gets the appended default";
}

TEST(ModelImport, MaterialsShareTheirDecodedTexture) {
    const Model& m = test_model();
    // Both "Painted" entries point at texture 0, which is why only one image is decoded.
    const std::vector<ImportedMaterial> expected = {
        {"Painted", {1.0f, 0.5f, 0.25f, 1.0f}, 0u, false},
        {"Default Material", glm::vec4(1.0f), std::nullopt, true},
        {"Painted Again", glm::vec4(1.0f), 0u, false},
        {"Default Material", glm::vec4(1.0f), std::nullopt, false},
    };
    EXPECT_EQ(m.materials, expected);
    ASSERT_EQ(m.textures.size(), 1u) << "two materials of one glTF texture share one image";
    const RgbaImage& image = m.textures[0];
    ASSERT_EQ(image.width, 2u);
    ASSERT_EQ(image.height, 2u);
    // Bottom row first: blue, half-transparent white, then red, green.
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 255, 128,  //
                                                       255, 0, 0, 255, 0, 255, 0, 255}));
}

TEST(ModelImport, AnimationChannelsMergeByNodeName) {
    const Model& m = test_model();
    ASSERT_EQ(m.animations.size(), 1u);
    const ModelAnimation& wave = m.animations[0];
    EXPECT_EQ(wave.name, "Wave");
    // The lookup is case-sensitive.
    EXPECT_EQ(m.find_animation("Wave"), 0u);
    EXPECT_EQ(m.find_animation("wave"), std::nullopt);
    ASSERT_EQ(wave.channels.size(), 3u);
    // Channels appear in the order given here, one per node, with tracks from several glTF
    // channels merged into each.
    const auto& arm = wave.channels[0];
    const auto& body = wave.channels[1];
    const auto& unknown = wave.channels[2];
    EXPECT_EQ(arm.node, "Arm");
    EXPECT_TRUE(arm.rotation && arm.translation && !arm.scale);
    EXPECT_EQ(arm.translation->interpolation, ModelAnimationInterpolation::CubicSpline);
    EXPECT_EQ(arm.translation->values.size(), 6u) << "three values per cubic-spline key";
    EXPECT_EQ(body.node, "Body");
    EXPECT_TRUE(body.translation && body.scale && !body.rotation);
    EXPECT_EQ(unknown.node, "Unknown Node");
    ASSERT_TRUE(unknown.scale && unknown.translation);
    EXPECT_EQ(unknown.scale->times, (std::vector<float>{0.5f, 1.5f})) << "the later track for a path replaces the earlier";
    for (const auto* c : {&arm, &body, &unknown}) EXPECT_EQ(node_name(m, c->node_id), c->node);
}

TEST(ModelImport, AnimationSampledAtGivenTimes) {
    // Arm rotation runs from 0 to 90 degrees over 1 s. At 0.25 it is 22.5 degrees (half-angle
    // 11.25), and at 0.99 it is 89.1 degrees (half-angle 44.55). Each track wraps at its own last
    // key. The unnamed scale runs from 1 to 3 over 0.5..1.5 s, so at 1.0 it is still moving and
    // gives 2, while at 5.0 it is back at 1.
    const ModelAnimation& wave = test_model().animations[0];
    const float s45 = std::sin(glm::radians(22.5f)), c45 = std::cos(glm::radians(22.5f));
    struct Case {
        float t;
        glm::vec4 arm_rotation;
        glm::vec3 arm_translation, body_translation, body_scale, unknown_scale;
    } cases[] = {
        // t, Arm rotation (linear), Arm translation (cubic), Body translation (step), Body scale (linear),
        // unnamed scale (linear, first key at 0.5)
        {0.0f, {0, 0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 1}, {1, 1, 1}},
        {0.25f, {0, 0, std::sin(glm::radians(11.25f)), std::cos(glm::radians(11.25f))}, {0.15625f, 0, 0}, {0, 1, 0},
         {1.25f, 1.25f, 1.25f}, {1, 1, 1}},
        {0.5f, {0, 0, s45, c45}, {0.5f, 0, 0}, {0, 2, 0}, {1.5f, 1.5f, 1.5f}, {1, 1, 1}},
        {0.99f, {0, 0, std::sin(glm::radians(44.55f)), std::cos(glm::radians(44.55f))}, {0.999702f, 0, 0}, {0, 2, 0},
         {1.99f, 1.99f, 1.99f}, {1.98f, 1.98f, 1.98f}},
        // At and after the last key, and before the first: the first key's value.
        {1.0f, {0, 0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 1}, {2, 2, 2}},
        {5.0f, {0, 0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 1}, {1, 1, 1}},
        {-1.0f, {0, 0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 1}, {1, 1, 1}},
    };
    // Reused across cases. get_skeleton must leave exactly three samples each time, not append to
    // the previous ones.
    std::vector<AnimationSample> samples;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        wave.get_skeleton(c.t, samples);
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_TRUE(near(*samples[0].rotation, c.arm_rotation));
        EXPECT_TRUE(near(*samples[0].translation, c.arm_translation));
        EXPECT_FALSE(samples[0].scale.has_value());
        EXPECT_TRUE(near(*samples[1].translation, c.body_translation));
        EXPECT_TRUE(near(*samples[1].scale, c.body_scale));
        EXPECT_TRUE(near(*samples[2].scale, c.unknown_scale));
        EXPECT_TRUE(near(*samples[2].translation, {7, 0, 0})) << "a single key holds at every time";
    }
}

TEST(ModelImport, PathsAreCheckedBeforeReading) {
    TempDir dir;
    const std::string copy = (dir.path / "Model.GLB").string();
    std::filesystem::copy_file(kTestModelPath, copy);
    const ModelIdentifier id("M:Kestrunia");
    // "Model.GLB" loads, so the extension is compared without regard to letter case.
    EXPECT_TRUE(std::holds_alternative<Model>(load_model(id, copy))) << "the extension in any letter case";

    // The empty path, a bare name, a too-short extension and ".glb" followed by more text all get
    // the same format message.
    for (const std::string& path : {std::string("model.gltf"), std::string("a"), std::string(), std::string(".gl"),
                                   (dir.path / "Model.GLB.txt").string()})
        EXPECT_EQ(error_of(load_model(id, path)), "Unrecognized file format. '.gltf' is supported.") << path;

    const std::string missing = (dir.path / "missing.glb").string();
    EXPECT_EQ(error_of(load_model(id, missing)), "Model '" + missing + "': No such file or directory");
    const std::string folder = (dir.path / "folder.glb").string();
    std::filesystem::create_directory(folder);
    EXPECT_EQ(error_of(load_model(id, folder)), "Model '" + folder + "': Is a directory");
    const std::string fifo = (dir.path / "pipe.glb").string();
    // Opening a FIFO for reading waits for a writer, so a loader that opened it would hang this
    // test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(load_model(id, fifo)), "Model '" + fifo + "': Not a regular file") << "and never blocks";

    ModelImportLimits small;
    // The committed model is larger than 1000 bytes, so this limit must refuse it.
    small.max_file_bytes = 1000;
    EXPECT_EQ(error_of(load_model(id, copy, small)),
              "Model '" + copy + "': File too large (more than 1000 bytes)");
}

// ---- documents written in the test: one triangle with an animated translation ----

Bytes triangle_bin() {
    // 132 bytes in all. The index block holds a fourth byte, not covered by the 3-index accessor,
    // so the key times start 4-byte aligned at 100.
    Bytes bin;
    append<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0});  // 0: positions
    append<float>(bin, {0, 0, 1, 0, 0, 1, 0, 0, 1});  // 36: normals
    append<float>(bin, {0, 0, 1, 0, 0, 1});           // 72: uvs
    append<std::uint8_t>(bin, {0, 1, 2, 0});          // 96: indices
    append<float>(bin, {0, 1});                       // 100: key times
    append<float>(bin, {0, 0, 0, 2, 0, 0});           // 108: translations
    return bin;                                       // 132 bytes
}

// Each member is a JSON fragment spliced in verbatim by glb(), so cases can replace substrings in
// one part. Accessors 0 to 5 are positions, normals, uvs, 8-bit indices, key times and
// translations, over views 0 to 5 at the offsets in triangle_bin.
struct Doc {
    std::string buffers = R"([{"byteLength":132}])";
    std::string views = R"([{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36},
        {"buffer":0,"byteOffset":72,"byteLength":24},{"buffer":0,"byteOffset":96,"byteLength":3},
        {"buffer":0,"byteOffset":100,"byteLength":8},{"buffer":0,"byteOffset":108,"byteLength":24}])";
    std::string accessors = R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},
        {"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},
        {"bufferView":2,"componentType":5126,"count":3,"type":"VEC2"},
        {"bufferView":3,"componentType":5121,"count":3,"type":"SCALAR"},
        {"bufferView":4,"componentType":5126,"count":2,"type":"SCALAR"},
        {"bufferView":5,"componentType":5126,"count":2,"type":"VEC3"}])";
    std::string primitive = R"({"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3})";
    std::string nodes = R"([{"name":"N","mesh":0}])";
    std::string scenes = R"([{"nodes":[0]}])";
    std::string sampler = R"({"input":4,"output":5})";
    std::string target = R"({"node":0,"path":"translation"})";
    std::string channel_sampler = "0";
    std::string rest;  // more top-level members, each followed by a comma
    Bytes bin = triangle_bin();

    // The document is plain concatenation. rest goes right after "asset", which is why it must end
    // with a comma.
    Bytes glb() const {
        return make_glb(R"({"asset":{"version":"2.0"},)" + rest + R"("buffers":)" + buffers +
                            R"(,"bufferViews":)" + views + R"(,"accessors":)" + accessors +
                            R"(,"meshes":[{"primitives":[)" + primitive + R"(]}],"nodes":)" + nodes +
                            R"(,"scenes":)" + scenes + R"(,"animations":[{"samplers":[)" + sampler +
                            R"(],"channels":[{"sampler":)" + channel_sampler + R"(,"target":)" + target + "}]}]}",
                        bin);
    }
};

// A PNG of the given size whose pixel data is missing: enough for the size to be read.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
    // IHDR stores width and height as big-endian 32-bit numbers, hence the shifts from 24 down to
    // 0.
    ImageBytes header;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
    for (std::uint8_t b : {8, 6, 0, 0, 0}) header.push_back(b);  // 8-bit RGBA, no interlace
    // Without an IDAT chunk there are no pixels, but the decoder can still read the declared size.
    return png_from_chunks({{"IHDR", header}, {"IEND", {}}});
}

Bytes tiny_png() { return png_bytes(1, 1); }

// The triangle with a material whose base colour is an image stored after the usual data.
void with_image(Doc& d, const Bytes& image, const std::string& image_json = "") {
    // The image goes after the 132 triangle bytes. The buffer length and a new view 6 are updated
    // to cover it.
    const std::size_t offset = d.bin.size();
    d.bin.insert(d.bin.end(), image.begin(), image.end());
    d.buffers = R"([{"byteLength":)" + std::to_string(d.bin.size()) + "}]";
    // Drops the closing ']' of the views array so view 6 can be appended inside it.
    d.views.pop_back();
    d.views += R"(,{"buffer":0,"byteOffset":)" + std::to_string(offset) + R"(,"byteLength":)" +
               std::to_string(image.size()) + "}]";
    // Adds one material, one texture and one image. By default the image reads view 6; image_json
    // replaces that.
    d.rest = R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],"textures":[{"source":0}],)"
             R"("images":[)" +
             (image_json.empty() ? std::string(R"({"bufferView":6,"mimeType":"image/png"})") : image_json) + "],";
    // The triangle now uses material 0, so its texture is decoded.
    d.primitive = R"({"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3,"material":0})";
}

TEST(ModelImport, WrittenTriangleImports) {
    // Every field keeps its default, so this document is the baseline that each malformed case
    // changes once.
    auto r = import_bytes(Doc{}.glb());
    ASSERT_TRUE(std::holds_alternative<Model>(r)) << error_of(r);
    const Model& m = std::get<Model>(r);
    ASSERT_EQ(m.meshes.size(), 1u);
    EXPECT_EQ(m.meshes[0][0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
    ASSERT_EQ(m.animations.size(), 1u);
    // The document's animation has no name, so it gets this one.
    EXPECT_EQ(m.animations[0].name, "Unknown Animation");
    // The translation runs from 0 to 2 over 1 s, so t = 0.5 gives x = 1.
    EXPECT_TRUE(near(m.animations[0].channels[0].translation->sample(0.5f), {1, 0, 0}));
}

TEST(ModelImport, EmbeddedJpegImagesDecode) {
    Doc d;
    with_image(d, jpeg_bytes(3, 2));
    auto r = import_bytes(d.glb());
    ASSERT_TRUE(std::holds_alternative<Model>(r)) << error_of(r);
    const Model& m = std::get<Model>(r);
    ASSERT_EQ(m.textures.size(), 1u);
    EXPECT_EQ(m.textures[0].width, 3u);
    EXPECT_EQ(m.textures[0].height, 2u);
    // Three by two pixels at four bytes each is 24 bytes.
    EXPECT_EQ(m.textures[0].pixels.size(), 3u * 2u * 4u);
    EXPECT_EQ(m.materials[0].albedo, 0u);
}

// Each document is wrong in one way; the import says so and never touches memory it should not.
TEST(ModelImport, MalformedDocumentsAreRefusedWithAReason) {
    // Byte edits work on triangle_bin's layout: bin[97] is the second index and bin[98] the third.
    // Accessor edits find the first match, which is the positions accessor's count or type unless
    // the case searches from a later point.
    struct Case {
        const char* what;
        std::function<void(Doc&)> change;
        std::string error;  // contained in the error text
    } cases[] = {
        {"node cycle", [](Doc& d) { d.nodes = R"([{"children":[1]},{"children":[0]}])"; }, "node 0 is reached twice"},
        {"node with two parents",
         [](Doc& d) { d.nodes = R"([{"children":[2]},{"children":[2]},{}])", d.scenes = R"([{"nodes":[0,1]}])"; },
         "node 2 is reached twice in scene 0"},
        {"scene names a missing node", [](Doc& d) { d.scenes = R"([{"nodes":[7]}])"; }, "missing node 7"},
        {"child index negative", [](Doc& d) { d.nodes = R"([{"children":[-3]}])"; }, "missing node -3"},
        {"node names a missing mesh", [](Doc& d) { d.nodes = R"([{"mesh":4}])"; }, "missing mesh 4"},
        {"matrix of 15 numbers", [](Doc& d) { d.nodes = R"([{"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]}])"; },
         "matrix of the wrong length"},
        {"rotation of 3 numbers", [](Doc& d) { d.nodes = R"([{"rotation":[0,0,0]}])"; }, "rotation of the wrong length"},
        {"no positions", [](Doc& d) { d.primitive = R"({"attributes":{"NORMAL":1}})"; }, "has no positions"},
        {"no normals", [](Doc& d) { d.primitive = R"({"attributes":{"POSITION":0}})"; }, "has no normals"},
        {"fewer normals than positions",
         [](Doc& d) { d.accessors.replace(d.accessors.find("\"count\":3", d.accessors.find("\"bufferView\":1")), 9, "\"count\":2"); },
         "fewer normals than positions"},
        {"index past the vertices", [](Doc& d) { d.bin[97] = 3; }, "has the index 3 for 3 vertices"},
        {"signed indices", [](Doc& d) { d.accessors.replace(d.accessors.find("5121"), 4, "5120"); },
         "indices must be unsigned"},
        {"unknown primitive mode",
         [](Doc& d) { d.primitive = R"({"attributes":{"POSITION":0,"NORMAL":1},"mode":7})"; }, "unknown mode 7"},
        {"missing material",
         [](Doc& d) { d.primitive = R"({"attributes":{"POSITION":0,"NORMAL":1},"material":2})"; }, "missing material 2"},
        {"accessor past its view",
         [](Doc& d) { d.accessors.replace(d.accessors.find("\"count\":3"), 9, "\"count\":4"); },
         "runs past the end of its buffer view"},
        {"huge element count",
         [](Doc& d) { d.accessors.replace(d.accessors.find("\"count\":3"), 9, "\"count\":4294967296000"); },
         "more than the"},
        {"view outside its buffer",
         [](Doc& d) { d.views.replace(d.views.find("\"byteLength\":36"), 15, "\"byteLength\":900"); },
         "lies outside its buffer"},
        {"view offset past the buffer",
         [](Doc& d) { d.views.replace(d.views.find("\"byteOffset\":0"), 14, "\"byteOffset\":18446744073709551600"); },
         "lies outside its buffer"},
        {"stride narrower than an element",
         [](Doc& d) { d.views.replace(d.views.find("\"byteLength\":36"), 15, "\"byteLength\":36,\"byteStride\":4"); },
         "wider than its buffer view's stride"},
        {"huge stride", [](Doc& d) { d.views.replace(d.views.find("\"byteLength\":36"), 15,
                                                     "\"byteLength\":36,\"byteStride\":4611686018427387904"); },
         "byteStride"},  // the reader's own check
        {"missing view", [](Doc& d) { d.accessors.replace(d.accessors.find("\"bufferView\":0"), 14, "\"bufferView\":9"); },
         "missing buffer view 9"},
        {"wrong element type", [](Doc& d) { d.accessors.replace(d.accessors.find("VEC3"), 4, "VEC2"); },
         "wrong element type"},
        {"sparse index past the elements",
         [](Doc& d) {
             d.bin[98] = 9;  // read as the substituted element's index
             // The positions accessor gets one sparse substitution. Its index is the third index
             // byte, read from view 3 at offset 2, and its value comes from the normals view.
             d.accessors.replace(d.accessors.find("\"type\":\"VEC3\"}"), 14,
                                 R"("type":"VEC3","sparse":{"count":1,"indices":{"bufferView":3,"componentType":5121,)"
                                 R"("byteOffset":2},"values":{"bufferView":1}}})");
         },
         "substitutes element 9 of 3"},
        {"sparse values past their view",
         [](Doc& d) {
             // Three VEC3 floats need 36 bytes, but the uv view holds only 24.
             d.accessors.replace(d.accessors.find("\"type\":\"VEC3\"}"), 14,
                                 R"("type":"VEC3","sparse":{"count":3,"indices":{"bufferView":3,"componentType":5121},)"
                                 R"("values":{"bufferView":2}}})");
         },
         "sparse values run past the end"},
        {"sparse substitutions exceed the elements",
         [](Doc& d) {
             // Four substitutions for an accessor of three elements.
             d.accessors.replace(d.accessors.find("\"type\":\"VEC3\"}"), 14,
                                 R"("type":"VEC3","sparse":{"count":4,"indices":{"bufferView":3,"componentType":5121},)"
                                 R"("values":{"bufferView":1}}})");
         },
         "more sparse substitutions than elements"},
        {"morph target weights", [](Doc& d) { d.target = R"({"node":0,"path":"weights"})"; },
         "not yet implemented: Morph target weights"},
        {"unknown target path", [](Doc& d) { d.target = R"({"node":0,"path":"colour"})"; }, "unknown target path 'colour'"},
        {"channel targets a missing node", [](Doc& d) { d.target = R"({"node":5,"path":"scale"})"; },
         "targets the missing node 5"},
        {"unknown interpolation", [](Doc& d) { d.sampler = R"({"input":4,"output":5,"interpolation":"SMOOTH"})"; },
         "unknown interpolation 'SMOOTH'"},
        {"decreasing key times", [](Doc& d) { d.bin[103] = 0x40; },  // times (2, 1)
         "not finite and increasing"},
        {"NaN key time", [](Doc& d) { d.bin[100] = 0, d.bin[101] = 0, d.bin[102] = 0xC0, d.bin[103] = 0x7F; },
         "not finite and increasing"},
        {"fewer values than key times",
         [](Doc& d) { d.accessors.replace(d.accessors.rfind("\"count\":2"), 9, "\"count\":1"); },
         "fewer values than key times"},
        {"cubic spline without tangents",
         [](Doc& d) { d.sampler = R"({"input":4,"output":5,"interpolation":"CUBICSPLINE"})"; },
         "fewer values than key times"},
        {"no keys", [](Doc& d) { d.accessors.replace(d.accessors.find("\"count\":2"), 9, "\"count\":0"); }, "has no keys"},
        {"missing sampler", [](Doc& d) { d.channel_sampler = "3"; }, "missing sampler 3"},
        {"outside buffer file", [](Doc& d) { d.buffers = R"([{"byteLength":132,"uri":"../../../etc/passwd"}])"; },
         "File not found : ../../../etc/passwd"},
        {"required extension",
         [](Doc& d) { d.rest = R"("extensionsRequired":["KHR_draco_mesh_compression"],)"; },
         "requires the extension 'KHR_draco_mesh_compression'"},
        {"material names a missing texture",
         [](Doc& d) { d.rest = R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":3}}}],)"; },
         "missing texture 3"},
        {"image too wide", [](Doc& d) { with_image(d, png_header(9000, 1)); }, "image 0: 9000x1 pixels"},
        {"images too large together",
         [](Doc& d) { with_image(d, png_header(8192, 8192)); }, "image 0: the images hold more than"},
        {"neither PNG nor JPEG", [](Doc& d) { with_image(d, qoi_bytes(1, 1)); }, "image 0: not a PNG or JPEG image"},
        {"damaged PNG",
         [](Doc& d) {
             // Half of a valid 4×4 PNG, so decoding fails partway through.
             const Bytes png = png_bytes(4, 4);
             with_image(d, Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)));
         },
         "image 0: "},
        {"image view outside its buffer",
         [](Doc& d) {
             with_image(d, png_header(1, 1));
             // rfind finds the last byteLength, which belongs to view 6, the image's view.
             d.views.replace(d.views.rfind("\"byteLength\":"), 15, "\"byteLength\":9999");
         },
         "buffer view 6 lies outside its buffer"},
        {"image in an outside file",
         [](Doc& d) { with_image(d, {}, R"({"uri":"/etc/hostname"})"); }, "image 0 has no pixel data"},
        {"texture without image",
         [](Doc& d) {
             with_image(d, tiny_png());
             // The texture loses its "source", so it names no image.
             d.rest.replace(d.rest.find("{\"source\":0}"), 12, "{}");
         },
         "texture 0 has no image"},
    };
    // Each case starts from a fresh Doc, so edits never accumulate. Only a substring of the error
    // is required.
    for (const Case& c : cases) {
        Doc d;
        c.change(d);
        const std::string error = error_of(import_bytes(d.glb()));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ModelImport, ContainerAndJsonAreBoundedBeforeParsing) {
    const Bytes good = Doc{}.glb();
    // Overwrites one 32-bit word of the valid file at a byte offset: 0 for the first word, 4 for
    // the version, 8 for the total length, 12 for the JSON chunk length, 16 for its type.
    auto patched = [&](std::size_t at, std::uint32_t value) {
        Bytes b = good;
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    // 100000 nested arrays, far past the 64-level limit the importer reports.
    std::string deep = R"({"asset":{"version":"2.0"},"extras":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // More values than the 262144 default, all in one flat array.
    std::string many = R"({"asset":{"version":"2.0"},"extras":[)";
    for (int i = 0; i < 300000; ++i) many += "0,";
    many += "0]}";
    ModelImportLimits tight;
    // Even the small valid document holds more than 20 JSON values.
    tight.max_json_values = 20;
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
        ModelImportLimits limits = {};
    } cases[] = {
        {"empty", {}, "file is 0 bytes, too short for a binary glTF header"},
        {"short", Bytes(good.begin(), good.begin() + 19), "too short"},
        {"bad magic", patched(0, 0x12345678), "not a binary glTF file"},
        {"version 1", patched(4, 1), "binary glTF version 1 is not supported"},
        {"length past the end", patched(8, static_cast<std::uint32_t>(good.size() + 1)), "file is truncated"},
        {"JSON chunk past the end", patched(12, 0x7FFFFFF0), "runs past the end of the file"},
        {"first chunk not JSON", patched(16, 0x004E4942), "not the JSON chunk"},
        {"JSON too large", good, "the JSON chunk is", [] { ModelImportLimits l; l.max_json_bytes = 64; return l; }()},
        {"malformed JSON", make_glb("{\"asset\":"), "malformed JSON"},
        {"deep nesting", make_glb(deep), "nests deeper than 64 levels"},
        {"too many values", make_glb(many), "more than 262144 values"},
        {"too many values for the limit", good, "more than 20 values", tight},
        {"buffers declare too much", make_glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4e9}]})"),
         "the buffers declare more than"},
        {"buffer without binary chunk", make_glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})"),
         "buffer 0 declares 4 bytes, but the binary chunk holds 0"},
        // The binary chunk's payload follows its own 8-byte header: a length that counts those 8
        // bytes as payload would make the reader copy 8 bytes from past the end of the file.
        {"binary chunk longer by its header", [] {
             // Eight payload bytes. The chunk's length field sits 16 bytes from the end: 8
             // payload, 4 type, 4 length.
             Bytes b = make_glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":16}]})", Bytes(8, 7));
             // Claims 16 bytes, which would reach 8 bytes past the end of the file.
             b[b.size() - 16] = 16;
             return b;
         }(),
         "the binary chunk (16 bytes) runs past the end of the file"},
        {"binary chunk header cut", [] {
             Bytes b = make_glb(R"({"asset":{"version":"2.0"}})");
             // Four bytes of a chunk header instead of eight, with the total length then rewritten
             // to include them.
             for (std::uint8_t byte : {4, 0, 0, 0}) b.push_back(byte);
             const auto total = static_cast<std::uint32_t>(b.size());
             std::memcpy(b.data() + 8, &total, 4);
             return b;
         }(),
         "the binary chunk's header runs past the end of the file"},
        {"buffer view without its buffer",
         make_glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}],"bufferViews":[{"buffer":1,"byteLength":4}]})",
                  Bytes(4, 0)),
         "buffer view 0 names no buffer"},
        {"buffer view past its buffer",
         make_glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":8}],)"
                  R"("bufferViews":[{"buffer":0,"byteLength":4},{"buffer":0,"byteOffset":6,"byteLength":4}]})",
                  Bytes(8, 0)),
         "buffer view 1 lies outside its buffer"},
        {"no asset", make_glb("{}"), "\"asset\" object not found"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(import_bytes(c.bytes, c.limits));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ModelImport, BudgetsBoundTheConvertedData) {
    const Bytes model = test_model_bytes();
    struct Case {
        const char* what;
        std::function<void(ModelImportLimits&)> set;
        std::string error;
    } cases[] = {
        {"vertices", [](ModelImportLimits& l) { l.max_vertices = 26; }, "has 3 elements, more than the 2 accepted"},
        {"indices", [](ModelImportLimits& l) { l.max_indices = 36; }, "more than the 0 accepted"},
        {"keys", [](ModelImportLimits& l) { l.max_animation_keys = 4; }, "more than the 2 accepted"},
        {"nodes", [](ModelImportLimits& l) { l.max_objects = 4; }, "more than 4 nodes"},
        {"depth", [](ModelImportLimits& l) { l.max_node_depth = 1; }, "deeper than 1 levels"},
        {"image edge", [](ModelImportLimits& l) { l.max_image_edge = 1; }, "larger than 1 on an edge"},
        // The cube's four accessors (24 + 24 + 24 + 36 elements) fit, the next primitive's do not.
        {"accessor reads", [](ModelImportLimits& l) { l.max_accessor_reads = 110; }, "read more than 110 elements"},
    };
    // Every case begins with the default limits and lowers only one of them, so the matching
    // message must come from that limit.
    for (const Case& c : cases) {
        ModelImportLimits limits;
        c.set(limits);
        const std::string error = error_of(import_bytes(model, limits));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ModelImport, EveryTruncationIsRefused) {
    const Bytes model = test_model_bytes();
    // Every length is tried near both ends of the file, where headers and the file's last bytes
    // lie, and every 13th length in between. For example: 0 to 63, then 64, 77, 90 and so on.
    for (std::size_t n = 0; n < model.size(); n += (n < 64 || n + 64 > model.size()) ? 1 : 13) {
        const Bytes cut(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
        const auto result = import_bytes(cut);
        // Every strict prefix of the file must be refused with a nonempty reason.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << n;
        EXPECT_FALSE(std::get<std::string>(result).empty()) << n;
    }
}

// Random byte changes, mostly inside the JSON where they reach the reader's deeper paths: the
// import either succeeds or says why, never crashes or reads out of bounds (the sanitizers watch),
// and never holds more memory than its limits allow, measured. Seeded, so a failure replays.
TEST(ModelImport, MutatedFilesNeverCrash) {
    const Bytes model = test_model_bytes();
    std::uint32_t json_length = 0;
    // Reads the JSON chunk's length from bytes 12 to 15, where make_glb writes it.
    std::memcpy(&json_length, model.data() + 12, 4);
    // Bytes that take part in JSON's grammar, so replacements can change structure and numbers
    // rather than only text.
    const std::string_view alphabet = "0123456789-+.eE,:[]{}\" \x00\xff";
    // A fixed seed, so every run makes the same changes.
    Xoshiro256pp rng(20240611);
    // Limits a little above what the file needs, and the memory they allow at most: the file's
    // buffers and decoded pictures twice over (the reader's copy and ours), the JSON tree, and the
    // converted data.
    ModelImportLimits limits;
    limits.max_buffer_bytes = std::size_t{1} << 20;
    limits.max_image_pixels = std::size_t{1} << 18;
    limits.max_json_values = std::size_t{1} << 15;
    limits.max_vertices = limits.max_indices = limits.max_animation_keys = std::size_t{1} << 16;
    limits.max_accessor_reads = std::size_t{1} << 18;
    // With these limits the bound is 2 × (1 MiB + 1 MiB) + 4 MiB + 16 MiB = 24 MiB.
    const std::size_t allowed = 2 * (limits.max_buffer_bytes + limits.max_image_pixels * 4) + limits.max_json_values * 128 +
                                limits.max_accessor_reads * 64;
    {
        test::AllocationMeter meter;
        // The unchanged file must import within the same bound, or a mutated round's failure would
        // say nothing about the mutation.
        ASSERT_TRUE(std::holds_alternative<Model>(import_bytes(model, limits)));
        EXPECT_LE(meter.peak(), allowed);
    }
    int imported = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes b = model;
        // One to four changes per round.
        const int changes = 1 + static_cast<int>(rng.next_u64() % 4);
        for (int k = 0; k < changes; ++k) {
            const std::uint64_t r = rng.next_u64();
            // Three in four changes land in the JSON payload, which starts at byte 20 after the
            // 12-byte header and the 8-byte chunk header. Separate bits of r pick the position and
            // the replacement.
            if (r % 4 != 0) {
                const std::size_t at = 20 + (r >> 8) % json_length;
                b[at] = static_cast<std::uint8_t>(alphabet[(r >> 40) % alphabet.size()]);
            } else {
                // The rest hit any byte of the file with any value.
                b[(r >> 8) % b.size()] = static_cast<std::uint8_t>(r >> 40);
            }
        }
        // Kept in an optional so the meter covers only the import. It ends before the next round
        // copies the file.
        std::optional<test::AllocationMeter> meter(std::in_place);
        auto result = import_bytes(b, limits);
        EXPECT_LE(meter->peak(), allowed) << "round " << round;
        meter.reset();
        if (std::holds_alternative<Model>(result))
            ++imported;
        else
            EXPECT_FALSE(std::get<std::string>(result).empty());
    }
    // A run in which every mutation is refused would not exercise the import's success path.
    EXPECT_GT(imported, 0) << "some changes (in names, say) leave a valid file";
}

}  // namespace

namespace {

Model load_base_model(const std::string& file) {
    // Loads from the base mod's asset folder in the source tree.
    auto r = load_model(ModelIdentifier("Base:Kestrunia"), std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/models/" + file);
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    // A failed load is reported and yields an empty Model, so later assertions fail instead of
    // throwing.
    return std::holds_alternative<Model>(r) ? std::get<Model>(std::move(r)) : Model{};
}

// A blend replaces a node's whole transform, so an animation that turns a node must also hold it at
// its resting place, and a looping animation must end where it starts.
void expect_animations_keep_nodes_in_place(const Model& m) {
    // Each node's rest position is keyed by name, and a repeated name keeps the last one walked.
    std::map<std::string, glm::vec3> resting;
    std::function<void(const ModelObject&)> walk = [&](const ModelObject& o) {
        // glm matrices are column-major, so column 3 holds the translation.
        resting[o.name] = glm::vec3(o.transform[3]);
        for (const auto& c : o.children) walk(c);
    };
    for (const auto& o : m.objects) walk(o);
    for (const ModelAnimation& a : m.animations)
        for (const ModelAnimationChannel& c : a.channels) {
            SCOPED_TRACE(a.name + " " + c.node);
            ASSERT_TRUE(c.translation.has_value());
            // A single translation key holds at every time, so it must be the node's rest
            // position.
            if (c.translation->times.size() == 1) {
                EXPECT_TRUE(near(c.translation->values[0], resting.at(c.node)));
            }
            for (const auto* times : {&c.translation->times, c.rotation ? &c.rotation->times : nullptr}) {
                if (!times || times->size() < 2) continue;
                // Sampling exactly at the last key would wrap to the first value and compare that
                // value with itself. A time just below it shows where the animation actually ends.
                const float end = std::nextafter(times->back(), 0.0f);
                if (c.rotation) {  // q and -q are the same rotation
                    // |dot| = 1 accepts the end rotation as either q or -q.
                    EXPECT_NEAR(std::fabs(glm::dot(c.rotation->sample(end), c.rotation->sample(0.0f))), 1.0f, 1e-4f);
                }
                EXPECT_TRUE(near(c.translation->sample(end), c.translation->sample(0.0f), 1e-4f));
            }
        }
}

TEST(BaseModModels, PlayerStandsOnItsFeetAndAnimates) {
    const Model m = load_base_model("player.glb");
    ASSERT_EQ(m.objects.size(), 1u);
    EXPECT_EQ(m.objects[0].name, "Player");
    ASSERT_EQ(m.materials.size(), 1u);
    EXPECT_EQ(m.materials[0].name, "Skin");
    ASSERT_TRUE(m.find_animation("Idle") && m.find_animation("Walk"));
    expect_animations_keep_nodes_in_place(m);

    // Posed at rest: feet on the ground, 1.8 m tall, every texture coordinate inside the skin.
    ModelPoser poser;
    // Starts outside any plausible vertex, so the first vertex sets both bounds.
    glm::vec3 lo(1e9f), hi(-1e9f);
    for (const PosedMesh& p : poser.pose(m, glm::mat4(1.0f), {}))
        for (const ModelVertex& v : p.mesh->vertices) {
            const glm::vec3 w(p.world * glm::vec4(v.position, 1.0f));
            lo = glm::min(lo, w), hi = glm::max(hi, w);
            // Every uv must fall in the top half of the skin texture.
            EXPECT_TRUE(v.uv.x >= 0 && v.uv.x <= 1 && v.uv.y >= 0.5f && v.uv.y <= 1) << "the top half of the skin";
        }
    EXPECT_TRUE(near(lo, {-0.45f, 0.0f, -0.225f}, 1e-5f));
    EXPECT_TRUE(near(hi, {0.45f, 1.8f, 0.225f}, 1e-5f));

    // Mid-stride the right foot swings forward (+Z) and the left one back.
    AnimationBlender blender;
    // The walk a quarter-second in, at full weight.
    const std::vector<AnimationLayer> walk = {{*m.find_animation("Walk"), 0.25f, 1.0f}};
    const auto posed = poser.pose(m, glm::mat4(1.0f), blender.blend(m, walk));
    // Measures a point 12 units down the named leg mesh in world space. A missing mesh returns 0,
    // which fails both checks below.
    auto foot_z = [&](std::string_view leg) {
        for (const PosedMesh& p : posed)
            if (p.mesh->name == leg) return (p.world * glm::vec4(0, -12, 0, 1)).z;
        return 0.0f;
    };
    EXPECT_GT(foot_z("RightLeg"), 0.2f);
    EXPECT_LT(foot_z("LeftLeg"), -0.2f);
}

TEST(BaseModModels, DroppedItemSpins) {
    const Model m = load_base_model("dropped_item.glb");
    ASSERT_EQ(m.materials.size(), 1u);
    EXPECT_EQ(m.materials[0].name, "Item");
    ASSERT_TRUE(m.find_animation("Spin"));
    expect_animations_keep_nodes_in_place(m);
}

}  // namespace
