/*
 * Samples key-frame tracks, blends several animations per node and poses a model's meshes.
 * ModelAnimationTrack::sample interpolates one track, and get_skeleton takes one sample from each
 * channel. AnimationBlender::blend sums the weighted samples of every layer per node-name id and
 * turns each node it touched into a local matrix. ModelPoser::pose walks the node tree, uses the
 * skeleton's matrix in place of a node's own where one is given, and lists each mesh primitive
 * with its world matrix. The blender and the poser reuse their buffers, so the spans they return
 * last only until the next call on the same object.
 */
#include "assets/model_animation.hpp"

#include <cmath>

#include "modules/math.hpp"
#include "util/lanczos.hpp"

namespace kest {
namespace {

glm::vec3 lerp_value(const glm::vec3& a, const glm::vec3& b, float u) { return a + (b - a) * u; }

// Spherical, along the shorter arc, normalised-linear when the two are nearly parallel.
glm::vec4 lerp_value(const glm::vec4& a, const glm::vec4& b, float u) {
    // The slerp result comes back as a math::Quaternion, and its components are converted to
    // float.
    const math::Quaternion q = math::quat_slerp({a.x, a.y, a.z, a.w}, {b.x, b.y, b.z, b.w}, u);
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}

glm::vec3 finish_spline(const glm::vec3& v) { return v; }
glm::vec4 finish_spline(const glm::vec4& q) {
    // A spline blend of unit quaternions is not unit length, so it is normalised here. A zero
    // quaternion is returned unchanged rather than divided by zero.
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return n > 0.0f ? q / n : q;
}

}  // namespace

template <class Value>
Value ModelAnimationTrack<Value>::sample(float t) const {
    const bool spline = interpolation == ModelAnimationInterpolation::CubicSpline;
    // The first key strictly after t, by binary search over the (validated, non-decreasing) times.
    std::size_t lo = 0, hi = times.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // Equal times move right, so a t that equals a key's time picks the interval starting at
        // that key. For example, times {0, 1, 2} with t = 1 give i = 2, which blends keys 1 and 2
        // with u = 0.
        if (times[mid] > t)
            hi = mid;
        else
            lo = mid + 1;
    }
    const std::size_t i = lo;
    // Outside the keyed range the first key is used. For a spline, the first key's value sits at
    // index 1, after its in-tangent. A track with one key always ends here.
    if (i == 0 || i == times.size()) return spline ? values[1] : values[0];
    const float t0 = times[i - 1], t1 = times[i];
    const float u = (t - t0) / (t1 - t0);  // t0 <= t < t1, so t1 > t0
    switch (interpolation) {
        // Step holds the earlier key's value until the next key's time.
        case ModelAnimationInterpolation::Step: return values[i - 1];
        case ModelAnimationInterpolation::Linear: return lerp_value(values[i - 1], values[i], u);
        case ModelAnimationInterpolation::CubicSpline: {
            // glTF's cubic Hermite spline: keys hold (in-tangent, value, out-tangent), tangents per second.
            const float span = t1 - t0;
            const float u2 = u * u, u3 = u2 * u;
            // Key k stores its in-tangent, value and out-tangent at 3k, 3k + 1 and 3k + 2. Because
            // the tangents are given per second, they are multiplied by span.
            const Value& v0 = values[3 * (i - 1) + 1];
            const Value& out0 = values[3 * (i - 1) + 2];
            const Value& in1 = values[3 * i];
            const Value& v1 = values[3 * i + 1];
            // At u = 0 the Hermite weights are 1, 0, 0, 0, which gives v0. As u nears 1 they
            // approach 0, 0, 1, 0, which gives v1.
            return finish_spline(v0 * (2 * u3 - 3 * u2 + 1) + out0 * (span * (u3 - 2 * u2 + u)) +
                                 v1 * (-2 * u3 + 3 * u2) + in1 * (span * (u3 - u2)));
        }
    }
    // This line is reached only for an interpolation value outside the enumerators.
    return values[0];
}

// sample is defined only in this file, so these two instantiations are the track types other files
// can link against.
template struct ModelAnimationTrack<glm::vec3>;
template struct ModelAnimationTrack<glm::vec4>;

void ModelAnimation::get_skeleton(float time, std::vector<AnimationSample>& out) const {
    // out is cleared, not replaced, so a caller that passes the same vector each frame keeps its
    // capacity.
    out.clear();
    for (const ModelAnimationChannel& channel : channels) {
        AnimationSample s;
        s.node_id = channel.node_id;
        if (channel.translation) s.translation = channel.translation->sample(time);
        if (channel.rotation) s.rotation = channel.rotation->sample(time);
        if (channel.scale) s.scale = channel.scale->sample(time);
        out.push_back(s);
    }
}

std::vector<AnimationSample> ModelAnimation::get_skeleton(float time) const {
    std::vector<AnimationSample> out;
    get_skeleton(time, out);
    return out;
}

std::span<const SkeletonEntry> AnimationBlender::blend(const Model& model, std::span<const AnimationLayer> layers) {
    // by_node_ only grows and is indexed by node-name id. Its entries are reset lazily through the
    // touched flag, so one blender can serve models of different sizes.
    if (by_node_.size() < model.node_names.size()) by_node_.resize(model.node_names.size());
    touched_.clear();
    skeleton_.clear();

    for (const AnimationLayer& layer : layers) {
        // A layer that names no animation of this model is skipped rather than failing the whole
        // blend.
        if (layer.animation >= model.animations.size()) continue;
        model.animations[layer.animation].get_skeleton(layer.time, samples_);
        const double w = layer.weight;
        for (const AnimationSample& s : samples_) {
            if (s.node_id >= by_node_.size()) continue;
            Accumulator& acc = by_node_[s.node_id];
            // On the first touch in this call the accumulator is zeroed and recorded, so sums left
            // from an earlier call or another model never carry over.
            if (!acc.touched) {
                acc = Accumulator{};
                acc.touched = true;
                touched_.push_back(s.node_id);
            }
            if (s.translation) {
                acc.translation_weight += w;
                acc.translation += w * glm::dvec3(*s.translation);
            }
            if (s.scale) {
                acc.scale_weight += w;
                acc.scale += w * glm::dvec3(*s.scale);
            }
            // Rotations are averaged through the weighted outer product q qᵀ. Since q and -q give
            // the same product, two signs of one rotation do not cancel each other.
            if (s.rotation) {
                acc.rotation_weight += w;
                ++acc.rotation_samples;
                acc.last_rotation = glm::dvec4(*s.rotation);
                const double q[4] = {s.rotation->x, s.rotation->y, s.rotation->z, s.rotation->w};
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) acc.rotation[static_cast<std::size_t>(4 * r + c)] += w * q[r] * q[c];
            }
        }
    }

    for (const std::uint32_t node : touched_) {
        Accumulator& acc = by_node_[node];
        // Clearing the flag here readies the accumulator for the next call.
        acc.touched = false;
        // With no translation weight, the zero sum is divided by 1, giving zero; scale defaults to
        // 1 and rotation to (0, 0, 0, 1). For example, weights 0.25 and 0.75 on translations (4,
        // 0, 0) and (0, 0, 0) give (1, 0, 0).
        const glm::dvec3 t = acc.translation / (acc.translation_weight != 0.0 ? acc.translation_weight : 1.0);
        const glm::dvec3 s = acc.scale_weight != 0.0 ? acc.scale / acc.scale_weight : glm::dvec3(1.0);
        glm::dvec4 r(0.0, 0.0, 0.0, 1.0);
        if (acc.rotation_weight != 0.0 && acc.rotation_samples == 1) {
            // M = q q^T: its dominant eigenvector is q itself, no solver needed.
            const double n = glm::length(acc.last_rotation);
            r = n > 0.0 ? acc.last_rotation / n : acc.last_rotation;
        } else if (acc.rotation_weight != 0.0) {
            std::array<double, 16> m;
            // The averaged matrix, stored row-major as m[4 * row + col].
            for (std::size_t k = 0; k < 16; ++k) m[k] = acc.rotation[k] / acc.rotation_weight;
            const SymmetricEigen<4> eigen = lanczos_eigen<4>(m);
            const auto& e = eigen.vectors[0];
            // Multiplying by the matrix and normalising gives e or -e, depending on the
            // eigenvalue's sign; both stand for the same rotation.
            glm::dvec4 me(0.0);
            for (int row = 0; row < 4; ++row)
                for (int c = 0; c < 4; ++c) me[row] += m[static_cast<std::size_t>(4 * row + c)] * e[static_cast<std::size_t>(c)];
            const double n = glm::length(me);
            // M e is 0 when the top eigenvalue is (weights of mixed signs): e itself is the answer then.
            r = n > 0.0 && std::isfinite(n) ? me / n : glm::dvec4(e[0], e[1], e[2], e[3]);
        }
        // This local matrix replaces the node's own transform when the model is posed.
        skeleton_.push_back({node, trs_matrix(glm::vec3(t), glm::vec4(r), glm::vec3(s))});
    }
    return skeleton_;
}

std::vector<SkeletonEntry> blend_animations(const Model& model, std::span<const AnimationLayer> layers) {
    // The blender here is local, so its entries are copied out before its buffers are freed.
    AnimationBlender blender;
    const auto entries = blender.blend(model, layers);
    return {entries.begin(), entries.end()};
}

std::span<const PosedMesh> ModelPoser::pose(const Model& model, const glm::mat4& model_matrix,
                                            std::span<const SkeletonEntry> skeleton) {
    // This table is rebuilt on every call and sized to the model's node names; a null entry means
    // the node keeps its own transform.
    local_by_node_.assign(model.node_names.size(), nullptr);
    for (const SkeletonEntry& entry : skeleton)
        if (entry.node_id < local_by_node_.size()) local_by_node_[entry.node_id] = &entry.transform;
    posed_.clear();
    for (const ModelObject& root : model.objects) visit(model, root, model_matrix);
    return posed_;
}

void ModelPoser::visit(const Model& model, const ModelObject& node, const glm::mat4& parent) {
    // The lookup is by name id, so every node sharing a name takes the same animated transform.
    const glm::mat4* local = node.name_id < local_by_node_.size() ? local_by_node_[node.name_id] : nullptr;
    const glm::mat4 world = parent * (local ? *local : node.transform);
    // Each primitive of the node's mesh gets its own entry: a pointer to it, the world matrix, the
    // mesh index and the primitive index. A mesh index out of range adds nothing.
    if (node.mesh && *node.mesh < model.meshes.size())
        for (std::uint32_t i = 0; i < model.meshes[*node.mesh].size(); ++i)
            posed_.push_back({&model.meshes[*node.mesh][i], world, *node.mesh, i});
    // Children take this node's world matrix as their parent.
    for (const ModelObject& child : node.children) visit(model, child, world);
}

}  // namespace kest
