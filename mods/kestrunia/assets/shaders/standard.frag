#version 450 core
// Model meshes into the G-buffer: albedo texture times tint, and the surface normal. Light is
// applied later by the lighting pass, like for voxels.
in vec2 v_uv;
in vec3 v_normal;

uniform sampler2D albedo_texture;
uniform vec4 tint;

layout(location = 0) out vec4 color;
layout(location = 1) out vec4 normals;

void main() {
    vec4 c = texture(albedo_texture, v_uv) * tint;
    if (c.a < 0.5) discard;
    vec3 n = normalize(v_normal);
    if (!gl_FrontFacing) n = -n;
    color = vec4(c.rgb, 1.0);
    normals = vec4(n * 0.5 + 0.5, 1.0);
}
