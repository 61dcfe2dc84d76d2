/*
 * Tests the chunk mesher: the bit layout of packed face words, which faces of which voxels are
 * emitted and in what order, how rotation turns cube textures, and whether every supported
 * instruction-set path agrees with a plain voxel-by-voxel reference. MeshContent registers test
 * prefabs whose textures give each cube slot its own layer, so a wrong slot shows up as a wrong
 * layer. The helpers word and lone_cube build expected words. mesh runs every supported mesher on
 * a chunk and checks that each one matches the first. reference_mesh applies the hiding rules
 * directly in the three pass orders, and random and generated chunks are compared against it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk.hpp"
#include "chunk_mesh.hpp"
#include "support/generation_fixture.hpp"
#include "support/test_content.hpp"
#include "util/rng.hpp"

using namespace kest;
using kest::test::TestContent;
using kest::test::voxel_builder;

namespace {

// Face word bit layout: fixed golden values, since the chunk shader unpacks these bits.
TEST(VoxelFaceWord, PacksFieldsAtTheirBits) {
    // The cases fix the layout: x in bits 0–4, y in 5–9, z in 10–14, face in 15–18, layer in
    // 19–31. For example, {3, 17, 30, 6, 4096} gives 3 | 0x220 | 0x7800 | 0x30000 | 0x80000000 =
    // 0x80037A23.
    struct Case {
        std::uint32_t x, y, z, face, layer;
        VoxelFace word;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0x00000000u},
        {1, 0, 0, 0, 0, 0x00000001u},
        {0, 1, 0, 0, 0, 0x00000020u},
        {0, 0, 1, 0, 0, 0x00000400u},
        {0, 0, 0, 1, 0, 0x00008000u},
        {0, 0, 0, 0, 1, 0x00080000u},
        {31, 0, 5, 0, 7, 31u | 5u << 10 | 7u << 19},
        {31, 31, 31, 9, 8191, 0xFFFCFFFFu},
        {3, 17, 30, 6, 4096, 0x80037A23u},
        // Out-of-range fields are cut to their width and never reach the next field.
        {32, 32, 32, 16, 8192, 0x00000000u},
        {33, 0, 0, 0, 8193, 0x00080001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z << " face " << c.face << " layer " << c.layer);
        EXPECT_EQ(pack_voxel_face(c.x, c.y, c.z, c.face, c.layer), c.word);
        const UnpackedFace u = unpack_voxel_face(c.word);
        // Unpacking and packing again must give back the same word, including the out-of-range
        // rows, whose expected word is already the masked one.
        EXPECT_EQ(pack_voxel_face(u.x, u.y, u.z, u.face, u.layer), c.word);
    }
    EXPECT_EQ(unpack_voxel_face(0xFFFCFFFFu), (UnpackedFace{31, 31, 31, 9, 8191}));
    // The texture store refuses layers from this count on: the last one it hands out still fits.
    EXPECT_EQ(kMaxVoxelTextureLayers, 8192u);
    // 8191 is 2^13 − 1, the largest value the 13-bit layer field holds.
    EXPECT_EQ(unpack_voxel_face(pack_voxel_face(0, 0, 0, 0, kMaxVoxelTextureLayers - 1)).layer, 8191);
}

struct Pos {
    std::uint32_t x, y, z;
};

// Content with textures that tell every slot apart.
struct MeshContent {
    TestContent content;
    // stone is a solid cube, glass a transparent cube, plant a two-texture cross, ghost has no
    // model, and reserved is a cube with kind ReservedCube.
    std::shared_ptr<const VoxelPrefab> stone, glass, plant, ghost, reserved;

    MeshContent() {
        stone = content.add_voxel(voxel_builder("Stone:Test").with_model(VoxelModel::solid_cube(
            {"s_px.png", "s_py.png", "s_pz.png", "s_nx.png", "s_ny.png", "s_nz.png"})));
        glass = content.add_voxel(voxel_builder("Glass:Test").with_model(VoxelModel::transparent_cube(
            {"g_px.png", "g_py.png", "g_pz.png", "g_nx.png", "g_ny.png", "g_nz.png"})));
        plant = content.add_voxel(voxel_builder("Plant:Test").with_model(VoxelModel::cross("p_a.png", "p_b.png")));
        ghost = content.add_voxel("Ghost:Test");  // full collider, no model: never drawn
        // This starts from a normal solid cube so the reserved prefab has real cube layers; only
        // the changed kind should make the mesher skip it.
        VoxelModel r = VoxelModel::solid_cube_all_sides("r.png");
        r.kind = VoxelModelKind::ReservedCube;
        reserved = content.add_voxel(voxel_builder("Reserved:Test").with_model(r));
    }
    // Each call returns a fresh chunk in which every voxel is air.
    Chunk chunk() const { return Chunk(ChunkLocation{}, content.air_variant()); }
    static std::uint16_t layer(const std::shared_ptr<const VoxelPrefab>& p, CubeSlot slot) {
        // Dereferences cube(), so this only works for the cube prefabs (stone, glass, reserved),
        // not plant or ghost.
        return p->model->cube()->layers[static_cast<std::size_t>(slot)];
    }
    // A cross has two layers; quads 6 and 7 use layer 0 and quads 8 and 9 use layer 1.
    std::uint16_t cross_layer(int i) const { return plant->model->cross()->layers[static_cast<std::size_t>(i)]; }
};

VoxelFace word(Pos p, std::uint32_t face, std::uint16_t layer) { return pack_voxel_face(p.x, p.y, p.z, face, layer); }

// The six words of an unrotated cube at p with nothing around it, in pass order.
std::vector<VoxelFace> lone_cube(const std::shared_ptr<const VoxelPrefab>& prefab, Pos p) {
    using S = CubeSlot;
    auto L = [&](S s) { return MeshContent::layer(prefab, s); };
    // Face ids 0–2 are +x, +y, +z and 3–5 are −x, −y, −z. Each pass emits a voxel's positive face
    // before its negative one, and the passes run x, then y, then z.
    return {word(p, 0, L(S::PosX)), word(p, 3, L(S::NegX)), word(p, 1, L(S::PosY)),
            word(p, 4, L(S::NegY)), word(p, 2, L(S::PosZ)), word(p, 5, L(S::NegZ))};
}

// One mesher per instruction-set path this machine runs, each forced onto its path.
std::vector<ChunkMesher> meshers_on_every_path() {
    std::vector<ChunkMesher> meshers;
    // Unsupported paths are skipped. The path() check confirms that a mesher built for a path
    // really runs on it.
    for (MesherPath path : kMesherPaths) {
        if (!mesher_path_supported(path)) continue;
        EXPECT_EQ(meshers.emplace_back(path).path(), path);
    }
    return meshers;
}

// Any path other than Baseline is labelled "avx2" in failure messages.
std::string path_name(const ChunkMesher& mesher) { return mesher.path() == MesherPath::Baseline ? "baseline" : "avx2"; }

std::vector<VoxelFace> mesh(ChunkMesher& mesher, const Chunk& chunk) {
    // The faces are copied into a vector so they can be compared with EXPECT_EQ.
    const auto faces = mesher.collect_vertices(chunk);
    return {faces.begin(), faces.end()};
}

// The words of the baseline path; every other path must give the same.
std::vector<VoxelFace> mesh(const Chunk& chunk) {
    // The first supported path gives the result, and every later path is checked against it. A
    // mismatch names the path that differs.
    std::vector<ChunkMesher> meshers = meshers_on_every_path();
    const std::vector<VoxelFace> faces = mesh(meshers.front(), chunk);
    for (std::size_t i = 1; i < meshers.size(); ++i) EXPECT_EQ(mesh(meshers[i], chunk), faces) << path_name(meshers[i]);
    return faces;
}

TEST(ChunkMesh, SmallScenesGiveTheirFacesInPassOrder) {
    MeshContent m;
    using S = CubeSlot;
    auto Ls = [&](S s) { return MeshContent::layer(m.stone, s); };
    auto Lg = [&](S s) { return MeshContent::layer(m.glass, s); };
    // a and ax are neighbours along x, so they share the a +x / ax −x face pair.
    const Pos a{10, 11, 12}, ax{11, 11, 12};

    struct Case {
        const char* name;
        std::vector<std::pair<Pos, std::shared_ptr<const VoxelPrefab>>> voxels;
        std::vector<VoxelFace> expected;
    };
    // Expected words follow pass order. Pass 1 gives x faces and cross quads, pass 2 y faces, pass
    // 3 z faces. Within a pass, voxels follow that pass's line order.
    const std::vector<Case> cases = {
        {"air only", {}, {}},
        {"one solid cube", {{a, m.stone}}, lone_cube(m.stone, a)},
        {"a voxel without a model draws nothing", {{a, m.ghost}}, {}},
        {"a reserved cube draws nothing", {{a, m.reserved}}, {}},
        {"a voxel without a model hides nothing", {{a, m.stone}, {ax, m.ghost}}, lone_cube(m.stone, a)},
        {"two solid cubes hide their shared faces",
         {{a, m.stone}, {ax, m.stone}},
         {word(a, 3, Ls(S::NegX)), word(ax, 0, Ls(S::PosX)),  // pass 1: a's +x and ax's -x hidden
          word(a, 1, Ls(S::PosY)), word(a, 4, Ls(S::NegY)), word(ax, 1, Ls(S::PosY)), word(ax, 4, Ls(S::NegY)),
          word(a, 2, Ls(S::PosZ)), word(a, 5, Ls(S::NegZ)), word(ax, 2, Ls(S::PosZ)), word(ax, 5, Ls(S::NegZ))}},
        {"two transparent cubes both show their shared faces",
         {{a, m.glass}, {ax, m.glass}},
         {word(a, 0, Lg(S::PosX)), word(a, 3, Lg(S::NegX)), word(ax, 0, Lg(S::PosX)), word(ax, 3, Lg(S::NegX)),
          word(a, 1, Lg(S::PosY)), word(a, 4, Lg(S::NegY)), word(ax, 1, Lg(S::PosY)), word(ax, 4, Lg(S::NegY)),
          word(a, 2, Lg(S::PosZ)), word(a, 5, Lg(S::NegZ)), word(ax, 2, Lg(S::PosZ)), word(ax, 5, Lg(S::NegZ))}},
        {"a transparent cube hides nothing; a solid one hides its face",
         {{a, m.stone}, {ax, m.glass}},
         {word(a, 0, Ls(S::PosX)), word(a, 3, Ls(S::NegX)), word(ax, 0, Lg(S::PosX)),
          word(a, 1, Ls(S::PosY)), word(a, 4, Ls(S::NegY)), word(ax, 1, Lg(S::PosY)), word(ax, 4, Lg(S::NegY)),
          word(a, 2, Ls(S::PosZ)), word(a, 5, Ls(S::NegZ)), word(ax, 2, Lg(S::PosZ)), word(ax, 5, Lg(S::NegZ))}},
        {"a cross gives its four quads in pass 1",
         {{a, m.plant}},
         {word(a, 6, m.cross_layer(0)), word(a, 7, m.cross_layer(0)), word(a, 8, m.cross_layer(1)),
          word(a, 9, m.cross_layer(1))}},
        {"a cross neither hides nor is hidden",
         {{a, m.plant}, {ax, m.stone}},
         {word(a, 6, m.cross_layer(0)), word(a, 7, m.cross_layer(0)), word(a, 8, m.cross_layer(1)),
          word(a, 9, m.cross_layer(1)), word(ax, 0, Ls(S::PosX)), word(ax, 3, Ls(S::NegX)),
          word(ax, 1, Ls(S::PosY)), word(ax, 4, Ls(S::NegY)), word(ax, 2, Ls(S::PosZ)), word(ax, 5, Ls(S::NegZ))}},
        {"border voxels keep their faces toward the neighbouring chunk",
         {{{31, 0, 5}, m.stone}},
         {pack_voxel_face(31, 0, 5, 0, Ls(S::PosX)), word({31, 0, 5}, 3, Ls(S::NegX)), word({31, 0, 5}, 1, Ls(S::PosY)),
          word({31, 0, 5}, 4, Ls(S::NegY)), word({31, 0, 5}, 2, Ls(S::PosZ)), word({31, 0, 5}, 5, Ls(S::NegZ))}},
        {"opposite corners", {{{0, 0, 0}, m.stone}, {{31, 31, 31}, m.glass}},
         [&] {
             // Within each pass the voxel at (0,0,0) comes before the one at (31,31,31). The two
             // lone-cube lists therefore interleave two words at a time: x pair, x pair, y pair, y
             // pair, z pair, z pair.
             auto first = lone_cube(m.stone, {0, 0, 0});
             auto second = lone_cube(m.glass, {31, 31, 31});
             return std::vector<VoxelFace>{first[0], first[1], second[0], second[1], first[2], first[3],
                                           second[2], second[3], first[4], first[5], second[4], second[5]};
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunk chunk = m.chunk();
        // get_variant() with no arguments is the unrotated variant used by lone_cube's
        // expectations.
        for (const auto& [p, prefab] : c.voxels) chunk.set_voxel(p.x, p.y, p.z, prefab->get_variant());
        EXPECT_EQ(mesh(chunk), c.expected);
    }
}

// The three passes order their lines differently: x lines by z then y, y lines by z then x,
// z lines by y then x.
TEST(ChunkMesh, PassesWalkTheirLinesInOrder) {
    MeshContent m;
    Chunk chunk = m.chunk();
    // The three voxels share no neighbours. Each coordinate is 5 in a different axis, so each
    // pass's ordering key tells them apart.
    const Pos p[] = {{5, 1, 0}, {1, 5, 0}, {0, 1, 5}};
    for (const Pos& q : p) chunk.set_voxel(q.x, q.y, q.z, m.stone->get_variant());
    std::vector<std::pair<int, std::uint32_t>> seen;  // (face, local index)
    // The low 15 bits hold x, y and z at 0, 5 and 10. That is x + 32y + 1024z, which is the local
    // index, so each word is matched against local_index.
    for (VoxelFace w : mesh(chunk)) seen.emplace_back(unpack_voxel_face(w).face, w & 0x7FFF);
    auto idx = [](Pos q) { return static_cast<std::uint32_t>(local_index(q.x, q.y, q.z)); };
    const Pos a = p[0], b = p[1], c = p[2];
    const std::vector<std::pair<int, std::uint32_t>> expected = {
        // x lines: (y 1, z 0) before (y 5, z 0) before (y 1, z 5)
        {0, idx(a)}, {3, idx(a)}, {0, idx(b)}, {3, idx(b)}, {0, idx(c)}, {3, idx(c)},
        // y lines: z 0 first, then x: b (x 1) before a (x 5); c has z 5
        {1, idx(b)}, {4, idx(b)}, {1, idx(a)}, {4, idx(a)}, {1, idx(c)}, {4, idx(c)},
        // z lines: y 1 first, then x: c (x 0) before a (x 5); b has y 5
        {2, idx(c)}, {5, idx(c)}, {2, idx(a)}, {5, idx(a)}, {2, idx(b)}, {5, idx(b)},
    };
    EXPECT_EQ(seen, expected);
}

TEST(ChunkMesh, FullChunkShowsOnlyItsBorder) {
    MeshContent m;
    Chunk chunk = m.chunk();
    // i & 31 is x, (i >> 5) & 31 is y and i >> 10 is z, so i covers all 32×32×32 voxels once.
    for (std::uint32_t i = 0; i < kChunkVoxels; ++i) chunk.set_voxel(i & 31, i >> 5 & 31, i >> 10, m.stone->get_variant());
    const auto faces = mesh(chunk);
    // Every inner face is hidden by solid stone. Only the 32×32 cells on each of the six chunk
    // sides remain.
    ASSERT_EQ(faces.size(), 6u * 32 * 32);
    std::array<int, 6> per_face{};
    for (VoxelFace w : faces) {
        const UnpackedFace f = unpack_voxel_face(w);
        ASSERT_LT(f.face, 6);
        ++per_face[f.face];
        const int coord[] = {f.x, f.y, f.z};
        // face % 3 picks the axis. Positive faces (0–2) must lie at coordinate 31 and negative
        // faces (3–5) at 0, the chunk's outer layer.
        EXPECT_EQ(coord[f.face % 3], f.face < 3 ? 31 : 0);
    }
    EXPECT_EQ(per_face, (std::array<int, 6>{1024, 1024, 1024, 1024, 1024, 1024}));
}

// A rotated voxel shows its slots on the faces its rotation names; a cross is never rotated.
TEST(ChunkMesh, RotatedVoxelsShowTurnedTextures) {
    MeshContent m;
    using S = CubeSlot;
    struct Case {
        VoxelRotation rotation;
        // Each entry names the cube slot whose texture must appear on that face after rotation.
        std::array<S, 6> slot_by_face;  // face ids 0..5: +x, +y, +z, -x, -y, -z
    };
    const Case cases[] = {
        {VoxelRotation::Up, {S::PosX, S::PosY, S::PosZ, S::NegX, S::NegY, S::NegZ}},
        {VoxelRotation::Down, {S::PosX, S::NegY, S::PosZ, S::NegX, S::PosY, S::NegZ}},
        {VoxelRotation::North, {S::PosX, S::NegZ, S::PosY, S::NegX, S::PosZ, S::NegY}},
        {VoxelRotation::East, {S::PosY, S::NegX, S::PosZ, S::NegY, S::PosX, S::NegZ}},
        {VoxelRotation::Up1, {S::PosZ, S::PosY, S::NegX, S::NegZ, S::NegY, S::PosX}},
        {VoxelRotation::South3, {S::PosZ, S::PosX, S::NegY, S::NegZ, S::NegX, S::PosY}},
    };
    const Pos p{7, 8, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.rotation));
        Chunk chunk = m.chunk();
        chunk.set_voxel(p.x, p.y, p.z, m.stone->get_variant(c.rotation));
        // The plant at (0,0,0) gets the same rotation, yet its quads must still use the unrotated
        // cross layers.
        chunk.set_voxel(0, 0, 0, m.plant->get_variant(c.rotation));
        const auto faces = mesh(chunk);
        // 4 cross quads plus 6 faces of the lone stone. Pass 1 reaches the origin first, so faces
        // 0–3 are the quads and 4–9 are the cube's faces.
        ASSERT_EQ(faces.size(), 10u);
        EXPECT_EQ(unpack_voxel_face(faces[0]).layer, m.cross_layer(0));
        EXPECT_EQ(unpack_voxel_face(faces[3]).layer, m.cross_layer(1));
        for (std::size_t i = 4; i < faces.size(); ++i) {
            const UnpackedFace f = unpack_voxel_face(faces[i]);
            EXPECT_EQ(f.layer, MeshContent::layer(m.stone, c.slot_by_face[f.face])) << "face " << int(f.face);
        }
    }
}

// Straight from the rules, one voxel at a time: the kernel's bit tricks must agree with it.
std::vector<VoxelFace> reference_mesh(const Chunk& chunk) {
    // Positions outside the chunk and voxels without a model both give null. A border face
    // therefore always counts as uncovered.
    auto model = [&](int x, int y, int z) -> const MeshedVoxel* {
        if (x < 0 || y < 0 || z < 0 || x > 31 || y > 31 || z > 31) return nullptr;
        const auto& v = *chunk.get_voxel(x, y, z);
        return v->prefab->model ? &*v->prefab->model : nullptr;
    };
    // Only solid cubes hide a neighbour's face. Transparent cubes, crosses, reserved cubes and
    // model-less voxels hide nothing.
    auto solid = [&](int x, int y, int z) {
        const MeshedVoxel* mv = model(x, y, z);
        return mv && mv->kind == VoxelModelKind::SolidCube;
    };
    // Solid and transparent cubes emit faces; a ReservedCube model is not a cube here, so it draws
    // nothing.
    auto is_cube = [](const MeshedVoxel* mv) {
        return mv && (mv->kind == VoxelModelKind::SolidCube || mv->kind == VoxelModelKind::TransparentCube);
    };
    std::vector<VoxelFace> out;
    // The layer comes from the model's rotated-texture lookup for this face direction and the
    // voxel's rotation.
    auto cube_face = [&](int x, int y, int z, FaceId face) {
        const auto& v = *chunk.get_voxel(x, y, z);
        out.push_back(pack_voxel_face(x, y, z, face,
                                      v->prefab->model->cube()->get_rotated_cube_texture(cube_face_direction(face), v->rotation)));
    };
    // Pass 1 uses x innermost, then y, then z, which is ascending local index. Crosses are emitted
    // only in this pass.
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const MeshedVoxel* mv = model(x, y, z);
                if (is_cube(mv)) {
                    if (!solid(x + 1, y, z)) cube_face(x, y, z, FaceId::PosX);
                    if (!solid(x - 1, y, z)) cube_face(x, y, z, FaceId::NegX);
                } else if (mv && mv->kind == VoxelModelKind::Cross) {
                    for (std::uint32_t q = 0; q < 4; ++q)
                        out.push_back(pack_voxel_face(x, y, z, 6 + q, mv->cross()->layers[q / 2]));
                }
            }
    // Pass 2 walks y lines, with x as the middle loop and z as the outer one.
    for (int z = 0; z < 32; ++z)
        for (int x = 0; x < 32; ++x)
            for (int y = 0; y < 32; ++y)
                if (is_cube(model(x, y, z))) {
                    if (!solid(x, y + 1, z)) cube_face(x, y, z, FaceId::PosY);
                    if (!solid(x, y - 1, z)) cube_face(x, y, z, FaceId::NegY);
                }
    // Pass 3 walks z lines, with x as the middle loop and y as the outer one.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            for (int z = 0; z < 32; ++z)
                if (is_cube(model(x, y, z))) {
                    if (!solid(x, y, z + 1)) cube_face(x, y, z, FaceId::PosZ);
                    if (!solid(x, y, z - 1)) cube_face(x, y, z, FaceId::NegZ);
                }
    return out;
}

// Random chunks of every kind and rotation, with few palette entries (looked up as bytes), with
// many but few per kind (compared line by line) and with many (looked up per voxel), meshed one
// after another by the same mesher on each path.
TEST(ChunkMesh, AgreesWithAVoxelByVoxelReference) {
    MeshContent m;
    const std::shared_ptr<const VoxelPrefab> kinds[] = {m.stone, m.glass, m.plant, m.ghost, m.reserved};
    std::vector<ChunkMesher> meshers = meshers_on_every_path();
    // The fixed seed makes the random chunks the same on every run, so a failure can be
    // reproduced.
    Xoshiro256pp rng(7);
    struct Case {
        const char* name;
        int fill_percent;
        // Rotations are drawn from the first `rotations` values. More rotations give more distinct
        // variants, and so more palette entries per prefab.
        int rotations;  // distinct rotations used per prefab
    };
    const Case cases[] = {
        {"almost empty, few entries", 1, 1},
        {"sparse, few entries", 10, 1},
        {"dense, few entries", 80, 2},
        {"dense, many entries of few kinds", 60, 8},
        {"dense, many entries", 70, 24},
        {"half, many entries", 50, 24},
        {"sparse again after many", 30, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunk chunk = m.chunk();
        for (std::uint32_t i = 0; i < kChunkVoxels; ++i) {
            // Each voxel becomes non-air with probability fill_percent / 100. All other voxels
            // stay air.
            if (static_cast<int>(rng.next_u64() % 100) >= c.fill_percent) continue;
            const auto& prefab = kinds[rng.next_u64() % 5];
            const auto rotation = static_cast<VoxelRotation>(rng.next_u64() % static_cast<std::uint64_t>(c.rotations));
            chunk.set_voxel(i & 31, i >> 5 & 31, i >> 10, prefab->get_variant(rotation));
        }
        // Free palette entries with models must not matter.
        chunk.set_voxel(3, 3, 3, m.stone->get_variant(VoxelRotation::West2));
        // The plant replaces the West2 stone written just before it at (3,3,3).
        chunk.set_voxel(3, 3, 3, m.plant->get_variant());
        const std::vector<VoxelFace> expected = reference_mesh(chunk);
        // The same meshers are reused across cases, so state left over from an earlier chunk must
        // not change the result.
        for (ChunkMesher& mesher : meshers) EXPECT_EQ(mesh(mesher, chunk), expected) << path_name(mesher);
        // The free collect_vertices function must give the same words as the meshers.
        EXPECT_EQ(collect_vertices(chunk), expected);

        // As a meshing job reads the chunk: entries that draw nothing made null, no counts.
        std::vector<VoxelVariantHandle> drawable;
        // drawable_palette fills one handle per palette entry. Its result is expected to be true
        // exactly when the reference mesh has at least one face.
        EXPECT_EQ(drawable_palette(chunk.volume, drawable), !expected.empty());
        const auto& palette = chunk.volume.palette();
        ASSERT_EQ(drawable.size(), palette.size());
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const auto& prefab = palette[i]->prefab;
            // An entry is drawable only if some voxel uses it and its prefab has a drawing model.
            // Ghost and reserved entries, and entries with count 0, must come out null.
            const bool draws = chunk.volume.counts()[i] != 0 && (prefab == m.stone || prefab == m.glass || prefab == m.plant);
            EXPECT_EQ(drawable[i], draws ? palette[i] : nullptr) << "entry " << i;
        }
        for (ChunkMesher& mesher : meshers) {
            // Meshing from the raw index array and the filtered palette must match meshing the
            // whole chunk.
            const auto faces = mesher.collect_vertices(MeshSource{chunk.volume.voxels(), drawable, {}});
            EXPECT_EQ(std::vector<VoxelFace>(faces.begin(), faces.end()), expected) << path_name(mesher);
        }
    }
}

// Grown worlds (ground, ore veins, trees, plants) for several seeds: every chunk, meshed one after
// another by the same mesher on each path, gives exactly the reference's words.
TEST(ChunkMesh, GrownWorldsAgreeWithTheReference) {
    std::vector<ChunkMesher> meshers = meshers_on_every_path();
    for (std::uint64_t seed : {0x0000002A00000000ULL, 0x9E3779B97F4A7C15ULL, 0xFFFFFFFF00000000ULL, 0x1234567800000000ULL}) {
        const test::GenerationContent content(1, -1);
        const World world = test::grown_world(content, seed);
        std::size_t drawn = 0;
        for (const auto& [at, chunk] : world.chunks) {
            const std::vector<VoxelFace> expected = reference_mesh(chunk);
            // ASSERT stops at the first mismatch. The message gives the path, the seed in hex and
            // the chunk location.
            for (ChunkMesher& mesher : meshers)
                ASSERT_EQ(mesh(mesher, chunk), expected) << path_name(mesher) << " " << std::hex << seed << std::dec
                                                         << " at " << at.x << "," << at.y << "," << at.z;
            // Counts chunks that produce at least one face.
            drawn += !expected.empty();
        }
        EXPECT_GE(drawn, 25u);  // every column's ground chunk at least
    }
}

}  // namespace
