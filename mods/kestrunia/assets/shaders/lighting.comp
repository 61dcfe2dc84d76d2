#version 450 core
// Light propagation, one step per dispatch over the light box round the camera.
//
// voxel_map holds each voxel's packed light value: 0 transparent, 2 translucent, bit 0 set an
// opaque voxel that emits red, green and blue (bits 2-9, 10-17, 18-25; 255 is about 4 units).
// The state volumes are seven box-widths wide along x; slab 0 holds block light (from emitters),
// slab 1 sky light (from the sun); the other slabs are unused. A step reads the state of the
// previous step, shifted by read_offset (how far the box moved since), and writes the next:
//   - block light: a voxel's own emission, else the brightest neighbour (its state or its
//     emission) times decay_rate; so light spreads one voxel per step;
//   - sky light: sun_light at the top layer of the box; below it, the light of the voxel above
//     without decay, or the brightest other neighbour times decay_rate;
//   - translucent voxels let half through, opaque ones nothing.
// lighting_out gets the sum of both per voxel (an emitter shows its own emission).
layout(local_size_x = 10, local_size_y = 10, local_size_z = 10) in;

layout(r11f_g11f_b10f) uniform readonly image3D lighting_read;
layout(r11f_g11f_b10f) uniform writeonly image3D lighting_write;
layout(r32ui) uniform uimage3D voxel_map;
layout(r11f_g11f_b10f) uniform writeonly image3D lighting_out;
uniform ivec3 read_offset;
uniform float decay_rate;
uniform vec3 sun_light;
uniform uint sun_height;

const float kEmissionScale = 1.0 / 64.0;

ivec3 box;

bool inside(ivec3 p) { return all(greaterThanEqual(p, ivec3(0))) && all(lessThan(p, box)); }

uint voxel_at(ivec3 p) { return inside(p) ? imageLoad(voxel_map, p).r : 0u; }

vec3 emission(uint v) {
    if ((v & 1u) == 0u) return vec3(0.0);
    return vec3(float((v >> 2) & 255u), float((v >> 10) & 255u), float((v >> 18) & 255u)) * kEmissionScale;
}

// The previous step's state of slab `slab` at box position p of this step.
vec3 previous(int slab, ivec3 p) {
    ivec3 q = p + read_offset;
    if (!inside(q)) return vec3(0.0);
    return imageLoad(lighting_read, ivec3(q.x + slab * box.x, q.y, q.z)).rgb;
}

void main() {
    box = imageSize(voxel_map);
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (!inside(p)) return;

    uint v = imageLoad(voxel_map, p).r;
    bool opaque = (v & 1u) != 0u;
    float pass_through = opaque ? 0.0 : (v == 2u ? 0.5 : 1.0);
    vec3 block = emission(v);
    vec3 sky = vec3(0.0);

    const ivec3 around[6] = ivec3[6](ivec3(1, 0, 0), ivec3(-1, 0, 0), ivec3(0, 1, 0), ivec3(0, -1, 0),
                                     ivec3(0, 0, 1), ivec3(0, 0, -1));
    if (!opaque) {
        for (int i = 0; i < 6; ++i) {
            ivec3 q = p + around[i];
            vec3 neighbour = max(previous(0, q), emission(voxel_at(q)));
            block = max(block, neighbour * decay_rate * pass_through);
            if (i != 2) sky = max(sky, previous(1, q) * decay_rate * pass_through);
        }
        if (uint(p.y) >= sun_height) {
            sky = sun_light * pass_through;
        } else {
            sky = max(sky, previous(1, p + ivec3(0, 1, 0)) * pass_through);
        }
    }

    imageStore(lighting_write, ivec3(p.x, p.y, p.z), vec4(block, 0.0));
    imageStore(lighting_write, ivec3(p.x + box.x, p.y, p.z), vec4(sky, 0.0));
    imageStore(lighting_out, p, vec4(block + sky, 0.0));
}
