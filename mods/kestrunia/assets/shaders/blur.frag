#version 450 core
// A 3 x 3 binomial blur of the light image, same size in and out.
in vec2 screen_uv;

uniform sampler2D albedo;  // the light image

layout(location = 0) out vec4 blurred;

void main() {
    ivec2 size = textureSize(albedo, 0);
    ivec2 texel = clamp(ivec2(screen_uv * vec2(size)), ivec2(0), size - 1);
    vec3 sum = vec3(0.0);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            float w = (dx == 0 ? 2.0 : 1.0) * (dy == 0 ? 2.0 : 1.0);
            sum += texelFetch(albedo, clamp(texel + ivec2(dx, dy), ivec2(0), size - 1), 0).rgb * w;
        }
    }
    blurred = vec4(sum / 16.0, 1.0);
}
