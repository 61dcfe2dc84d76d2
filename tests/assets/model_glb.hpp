/*
 * Gathers helpers shared by the model tests. put_u32 and append lay values out as raw bytes.
 * make_glb wraps a JSON text and an optional binary chunk in the 12-byte container header and the
 * chunk headers. slide_model feeds such bytes through import_glb to get a small animated Model.
 * The remaining helpers read the committed model, import bytes under a fixed identifier and
 * optional limits, turn a result into its error text, and compare vectors and matrices within a
 * tolerance, printing both values on failure.
 */
#pragma once
// Small binary glTF files for model tests: a JSON text and a binary chunk packed into a container,
// and the committed test model.
#include "support/source_dir.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "assets/model.hpp"
#include "support/temp_dir.hpp"

namespace kest::test {

using Bytes = std::vector<std::uint8_t>;

// Built from the KEST_SOURCE_DIR macro, so tests find the file wherever they run from.
inline const std::string kTestModelPath = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/models/test_model.glb";

// Writes the least significant byte first, whatever the host's byte order.
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A container with the JSON chunk (padded with spaces) and, when given, the binary chunk.
inline Bytes make_glb(std::string json, Bytes bin = {}) {
    while (json.size() % 4) json.push_back(' ');
    while (bin.size() % 4) bin.push_back(0);
    // Layout: 12-byte header, then an 8-byte JSON chunk header and its payload, then, when given,
    // an 8-byte binary chunk header and its payload.
    Bytes out;
    // The header's first word. The import test patches it and expects "not a binary glTF file".
    put_u32(out, 0x46546C67);
    // The container version. Patching it to 1 is refused.
    put_u32(out, 2);
    put_u32(out, 0);  // patched below
    // This is the padded length, so the binary chunk that follows starts 4-byte aligned.
    put_u32(out, static_cast<std::uint32_t>(json.size()));
    put_u32(out, 0x4E4F534A);
    out.insert(out.end(), json.begin(), json.end());
    // With no binary data, the file ends right after the JSON payload.
    if (!bin.empty()) {
        put_u32(out, static_cast<std::uint32_t>(bin.size()));
        put_u32(out, 0x004E4942);
        out.insert(out.end(), bin.begin(), bin.end());
    }
    // Once every chunk is in place the size is known. For slide_model this is 12 + 8 + padded JSON
    // + 8 + 184.
    const auto total = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 8, &total, 4);
    return out;
}

// Copies each value's bytes in host order, so floats and integers land as the JSON's accessors
// expect on a little-endian host.
template <class T>
void append(Bytes& out, std::initializer_list<T> values) {
    for (const T v : values) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof v);
        out.insert(out.end(), raw, raw + sizeof v);
    }
}

// A unit square in the z = 0 plane facing +z (counter-clockwise from there) on node "Body", and
// the same square on its child "Tail" 1.5 above it; material "Skin" is plain red, single-sided.
// Animation "Slide" moves Body linearly from x = -1 at 0 s to x = 1 at 1 s.
inline Model slide_model() {
    // The trailing comments give each block's byte offset. They must match the bufferViews below,
    // and the last block ends at byte 184, the buffer's byteLength.
    Bytes bin;
    append<float>(bin, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, -0.5f, 0.5f, 0, 0.5f, 0.5f, 0});  // 0: positions
    append<float>(bin, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});                               // 48: normals
    append<float>(bin, {0, 0, 1, 0, 0, 1, 1, 1});                                            // 96: uv
    // Indices 0, 1, 2 and 2, 1, 3 split the four corners into two triangles.
    append<std::uint32_t>(bin, {0, 1, 2, 2, 1, 3});                                          // 128: indices
    append<float>(bin, {0, 1});                                                              // 152: times
    append<float>(bin, {-1, 0, 0, 1, 0, 0});                                                 // 160: moves
    const std::string json = R"({
      "asset": {"version": "2.0"},
      "buffers": [{"byteLength": 184}],
      "bufferViews": [
        {"buffer": 0, "byteOffset": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": 48},
        {"buffer": 0, "byteOffset": 96, "byteLength": 32}, {"buffer": 0, "byteOffset": 128, "byteLength": 24},
        {"buffer": 0, "byteOffset": 152, "byteLength": 8}, {"buffer": 0, "byteOffset": 160, "byteLength": 24}],
      "accessors": [
        {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [-0.5, -0.5, 0], "max": [0.5, 0.5, 0]},
        {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
        {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
        {"bufferView": 3, "componentType": 5125, "count": 6, "type": "SCALAR"},
        {"bufferView": 4, "componentType": 5126, "count": 2, "type": "SCALAR", "min": [0], "max": [1]},
        {"bufferView": 5, "componentType": 5126, "count": 2, "type": "VEC3"}],
      "materials": [{"name": "Skin", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1]}}],
      "meshes": [{"name": "Square", "primitives": [
        {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3, "material": 0}]}],
      "nodes": [{"name": "Body", "mesh": 0, "children": [1]},
                {"name": "Tail", "mesh": 0, "translation": [0, 1.5, 0]}],
      "scenes": [{"nodes": [0]}], "scene": 0,
      "animations": [{"name": "Slide", "samplers": [{"input": 4, "output": 5, "interpolation": "LINEAR"}],
                      "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}]}]
    })";
    // The JSON's offsets and counts must agree with bin, or the import returns an error string
    // instead.
    auto imported = import_glb(ModelIdentifier("Slide:Test"), make_glb(json, bin));
    // ADD_FAILURE does not stop the test. The std::get below then throws std::bad_variant_access,
    // which ends it.
    if (auto* e = std::get_if<std::string>(&imported)) ADD_FAILURE() << *e;
    return std::get<Model>(std::move(imported));
}

inline Bytes test_model_bytes() {
    // The file's text is copied byte for byte into the vector.
    const std::string text = read_file(kTestModelPath);
    return Bytes(text.begin(), text.end());
}

// Every import here uses one identifier. The default limits apply unless a test passes its own.
inline std::variant<Model, std::string> import_bytes(const Bytes& bytes, const ModelImportLimits& limits = {}) {
    return import_glb(ModelIdentifier("Test:Kestrunia"), bytes, limits);
}

// Returns "<imported>" for a successful import, so a test looking for an error substring fails
// instead of crashing.
inline std::string error_of(const std::variant<Model, std::string>& r) {
    const auto* e = std::get_if<std::string>(&r);
    return e ? *e : "<imported>";
}

// Written as !(diff <= eps) so that a NaN in either vector fails the comparison.
inline ::testing::AssertionResult near(const glm::vec4& a, const glm::vec4& b, float eps = 1e-5f) {
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(a[i] - b[i]) <= eps))
            return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs ("
                                                 << b.x << ", " << b.y << ", " << b.z << ", " << b.w << ")";
    return ::testing::AssertionSuccess();
}
// Padding both vectors with w = 0 reuses the vec4 comparison.
inline ::testing::AssertionResult near(const glm::vec3& a, const glm::vec3& b, float eps = 1e-5f) {
    return near(glm::vec4(a, 0.0f), glm::vec4(b, 0.0f), eps);
}
// Compares column by column, and the failure names the column.
inline ::testing::AssertionResult near(const glm::mat4& a, const glm::mat4& b, float eps = 1e-5f) {
    for (int c = 0; c < 4; ++c)
        if (auto r = near(a[c], b[c], eps); !r) return r << " in column " << c;
    return ::testing::AssertionSuccess();
}

}  // namespace kest::test
