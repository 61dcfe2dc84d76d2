#version 450 core
// Final composition into the window: the G-buffer colour times the blurred light, encoded to
// sRGB, then fogged by distance toward the fog colour. Where only some of a pixel's samples hold
// geometry (an edge against the sky), the rest count as sky colour; pixels without any geometry
// are left to the sky pass (discarded).
//
// Textures decode to linear light when sampled, so the encoding to sRGB happens here. The fog and
// sky colours are display values already and are mixed after the encoding. Light, fog and the
// encoding are worked out once per pixel, for the average colour of its covered samples and the
// distance of the nearest one.
in vec2 screen_uv;

uniform sampler2DMS albedo;
uniform sampler2DMS depth;
uniform sampler2D lighting;
uniform mat4 inverse_projection;
uniform mat4 inverse_view;
uniform vec3 sky_color;
uniform vec3 fog_color;
uniform float fog_start;
uniform float fog_end;

layout(location = 0) out vec4 frag_color;

vec3 to_srgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}

float fog_amount(float distance) {
    if (fog_end <= fog_start) return distance >= fog_end ? 1.0 : 0.0;
    return clamp((distance - fog_start) / (fog_end - fog_start), 0.0, 1.0);
}

void main() {
    ivec2 size = textureSize(albedo);
    // The G-buffer may be smaller than the window (a software driver draws the world at half size).
    ivec2 texel = clamp(ivec2(screen_uv * vec2(size)), ivec2(0), size - 1);
    // The driver may give more samples than were asked for: read them all.
    int samples = textureSamples(depth);
    vec3 color = vec3(0.0);
    int covered = 0;
    float nearest = 1.0;
    for (int s = 0; s < samples; ++s) {
        float d = texelFetch(depth, texel, s).r;
        if (d < 1.0) {
            color += texelFetch(albedo, texel, s).rgb;
            nearest = min(nearest, d);
            ++covered;
        }
    }
    if (covered == 0) discard;

    vec4 eye = inverse_projection * vec4((vec2(texel) + 0.5) / vec2(size) * 2.0 - 1.0, nearest * 2.0 - 1.0, 1.0);
    float distance = length(eye.xyz / eye.w);
    vec3 light = texture(lighting, screen_uv).rgb + vec3(0.035);
    vec3 lit = vec3(1.0) - exp(-(color / float(covered)) * light * 1.6);  // a soft shoulder, not a hard clip
    vec3 fogged = mix(to_srgb(lit), fog_color, fog_amount(distance));
    frag_color = vec4(mix(sky_color, fogged, float(covered) / float(samples)), 1.0);
}
