#version 450 core
// Voxel faces into the G-buffer: the texture layer's colour times the tint, and the face normal
// (stored as n * 0.5 + 0.5: the target holds no negative values). Texels below half alpha are cut
// out, which gives leaves and plants their shape: the renderer draws voxels with alpha to
// coverage, so alpha 0 covers no sample. (A `discard` would do the same but keeps a software
// rasteriser from testing depth before shading, which halves its speed.)
in vec2 uv;
flat in uint layer;
flat in vec3 normal;

uniform sampler2DArray voxelTextures;
uniform vec4 tint;

layout(location = 0) out vec4 color;
layout(location = 1) out vec4 normals;

void main() {
    vec4 c = texture(voxelTextures, vec3(uv, float(layer))) * tint;
    color = vec4(c.rgb, step(0.5, c.a));
    normals = vec4(normal * 0.5 + 0.5, 1.0);
}
