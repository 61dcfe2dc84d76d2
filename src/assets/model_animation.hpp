#pragma once
// Blending a model's node animations into one local transform per animated node name, and posing
// the node tree into a flat list of meshes with their world matrices, ready to draw. Both keep their
// scratch between calls, so a steady stream of frames allocates nothing.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/mat4x4.hpp>

#include "assets/model.hpp"

namespace kest {

// One layer of a blend: an animation of the model sampled at `time` seconds, with a weight.
struct AnimationLayer {
    std::size_t animation = 0;  // index into Model::animations; out of range contributes nothing
    float time = 0.0f;
    float weight = 1.0f;
};

// Replaces the local transform of every node whose name is node_names[node_id].
struct SkeletonEntry {
    std::uint32_t node_id = 0;
    glm::mat4 transform{1.0f};
};

// Per node name, over the layers' samples with weights w:
// - translation: sum(w t) / sum(w), the divisor 1 when the sum is 0 (no samples give (0, 0, 0));
// - scale: sum(w s) / sum(w), or (1, 1, 1) when the sum is 0 or there are no samples;
// - rotation: the identity when sum(w) is 0, else the dominant eigenvector e of
//   M = sum(w q q^T) / sum(w) (q and -q count alike, so no sign is adjusted), as M e / |M e|;
// and the node's matrix is translation x rotation x scale. The node's own transform is not used: a
// node animated only in rotation gets translation (0, 0, 0) and scale (1, 1, 1).
class AnimationBlender {
public:
    // The skeleton, one entry per animated node name, valid until the next call.
    std::span<const SkeletonEntry> blend(const Model& model, std::span<const AnimationLayer> layers);

private:
    struct Accumulator {
        double translation_weight = 0.0, scale_weight = 0.0, rotation_weight = 0.0;
        glm::dvec3 translation{0.0}, scale{0.0};
        std::array<double, 16> rotation{};  // sum of w q q^T, row-major
        glm::dvec4 last_rotation{0.0};
        int rotation_samples = 0;
        bool touched = false;
    };
    std::vector<Accumulator> by_node_;
    std::vector<std::uint32_t> touched_;
    std::vector<AnimationSample> samples_;
    std::vector<SkeletonEntry> skeleton_;
};

// The same without kept scratch, for one-off use.
std::vector<SkeletonEntry> blend_animations(const Model& model, std::span<const AnimationLayer> layers);

// A mesh primitive with the world matrix of the node that carries it.
struct PosedMesh {
    const ModelMesh* mesh = nullptr;
    glm::mat4 world{1.0f};
    std::uint32_t group = 0;      // mesh == &Model::meshes[group][primitive]
    std::uint32_t primitive = 0;
};

// Walks the node tree depth first (a node's meshes, then its children in order). A node's local
// transform is its skeleton entry's matrix when the skeleton names it, else its own transform; its
// world matrix is the parent's world times that local transform, the roots' parent being the model
// matrix. Nodes of the same name all take the same skeleton entry.
class ModelPoser {
public:
    // The posed meshes in draw order, valid until the next call and as long as the model lives.
    std::span<const PosedMesh> pose(const Model& model, const glm::mat4& model_matrix,
                                    std::span<const SkeletonEntry> skeleton);

private:
    void visit(const Model& model, const ModelObject& node, const glm::mat4& parent);
    std::vector<const glm::mat4*> local_by_node_;
    std::vector<PosedMesh> posed_;
};

}  // namespace kest
