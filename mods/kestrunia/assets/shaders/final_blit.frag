#version 450 core
// Final composition into the window: every G-buffer sample's colour times the blurred light,
// encoded to sRGB, then fogged by distance toward the fog colour; samples without geometry take
// the sky colour. Pixels without any geometry are left to the sky pass (discarded).
//
// Textures decode to linear light when sampled, so the encoding to sRGB happens here. The fog and
// sky colours are display values already and are mixed after the encoding.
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
    ivec2 texel = clamp(ivec2(gl_FragCoord.xy), ivec2(0), size - 1);
    vec3 light = texture(lighting, screen_uv).rgb + vec3(0.035);
    int samples = textureSamples(depth);
    vec3 sum = vec3(0.0);
    int sky = 0;
    for (int s = 0; s < samples; ++s) {
        float d = texelFetch(depth, texel, s).r;
        if (d >= 1.0) {
            sum += sky_color;
            ++sky;
            continue;
        }
        vec4 eye = inverse_projection * vec4((vec2(texel) + 0.5) / vec2(size) * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
        float distance = length(eye.xyz / eye.w);
        vec3 lit = texelFetch(albedo, texel, s).rgb * light;
        lit = vec3(1.0) - exp(-lit * 1.6);  // soft shoulder instead of a hard clip
        sum += mix(to_srgb(lit), fog_color, fog_amount(distance));
    }
    if (sky == samples) discard;
    frag_color = vec4(sum / float(samples), 1.0);
}
