#version 450 core
// Light per pixel, at three quarters of the window's resolution: the nearest of the G-buffer's
// samples under this pixel gives the surface position (from depth) and normal; the light volume is
// read half a voxel in front of the surface, blended between the eight nearest voxel centres.
//
// The volume has no offset uniform here: its box is centred on the camera's whole-voxel position
// (each coordinate truncated toward zero), which is where inverse_view puts the origin, so box
// coordinate = position + size / 2. Outside the box the open-air light (sun_light) is used.
in vec2 screen_uv;

layout(r11f_g11f_b10f) uniform readonly image3D lighting_map;
uniform vec3 sun_light;
uniform mat4 inverse_view;        // camera-relative: origin at the camera's whole voxel
uniform mat4 inverse_projection;
uniform sampler2DMS normals;
uniform sampler2DMS depth;

layout(location = 0) out vec4 light;

vec3 volume_light(ivec3 p, ivec3 size) {
    if (any(lessThan(p, ivec3(0))) || any(greaterThanEqual(p, size))) return sun_light;
    return imageLoad(lighting_map, p).rgb;
}

void main() {
    ivec2 gsize = textureSize(depth);
    ivec2 texel = clamp(ivec2(screen_uv * vec2(gsize)), ivec2(0), gsize - 1);
    // The driver may give more samples than were asked for: read them all.
    int samples = textureSamples(depth);
    int nearest = 0;
    float d = 1.0;
    for (int s = 0; s < samples; ++s) {
        float ds = texelFetch(depth, texel, s).r;
        if (ds < d) {
            d = ds;
            nearest = s;
        }
    }
    if (d >= 1.0) {
        light = vec4(0.0);
        return;
    }
    vec3 n = normalize(texelFetch(normals, texel, nearest).xyz * 2.0 - 1.0);
    vec4 eye = inverse_projection * vec4((vec2(texel) + 0.5) / vec2(gsize) * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
    vec3 position = (inverse_view * vec4(eye.xyz / eye.w, 1.0)).xyz;

    ivec3 size = imageSize(lighting_map);
    vec3 at = position + n * 0.5 + vec3(size / 2) - 0.5;
    ivec3 base = ivec3(floor(at));
    vec3 f = at - vec3(base);
    vec3 sum = vec3(0.0);
    for (int i = 0; i < 8; ++i) {
        ivec3 corner = ivec3(i & 1, i >> 1 & 1, i >> 2 & 1);
        vec3 w = mix(1.0 - f, f, vec3(corner));
        sum += volume_light(base + corner, size) * (w.x * w.y * w.z);
    }
    // Faces turned to the sky read a little brighter than walls, walls than undersides.
    float shade = mix(0.55, 1.0, 0.5 + 0.5 * n.y) * (1.0 - 0.12 * abs(n.x));
    light = vec4(sum * shade, 1.0);
}
