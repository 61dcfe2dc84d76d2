#version 450 core
// Expands a packed face word into its quad. Word: bits 0-14 the voxel inside its chunk
// (x + 32 y + 1024 z), bits 15-18 the face, bits 19-31 the texture layer. Faces 0-5 are the cube
// sides +x, +y, +z, -x, -y, -z; 6 and 7 are the two sides of one diagonal of a cross model, 8 and
// 9 the two sides of the other. Every quad is wound counter-clockwise seen from the side it faces,
// so back-face culling keeps what is visible. "scale" shrinks the voxel about its centre.
//
// Faces turned away from the camera or wholly outside the view emit nothing: on a software
// rasteriser the geometry stage runs on one thread, and most faces of a scene are such faces.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in uint v_data[];
flat in ivec3 v_origin[];

uniform mat4 projection;
uniform mat4 view;
uniform float scale;

// One bit per texture layer: set when the layer has cut-out texels. "layer_pass" 0 emits only the
// faces of other layers, 1 only theirs, -1 every face. Opaque faces are drawn apart so that their
// draw can go without alpha to coverage, which keeps a software rasteriser testing depth first.
layout(std430, binding = 1) readonly buffer CutoutLayers {
    uint cutout_bits[];
};
uniform int layer_pass;

out vec2 uv;
flat out uint layer;
flat out vec3 normal;

// Per face: the corner at uv (0, 0), the edge to uv (1, 0) and the edge to uv (0, 1).
const vec3 face_origin[10] = vec3[10](
    vec3(1, 0, 1), vec3(0, 1, 1), vec3(0, 0, 1), vec3(0, 0, 0), vec3(0, 0, 0), vec3(1, 0, 0),
    vec3(0, 0, 0), vec3(1, 0, 1), vec3(1, 0, 0), vec3(0, 0, 1));
const vec3 face_u[10] = vec3[10](
    vec3(0, 0, -1), vec3(1, 0, 0), vec3(1, 0, 0), vec3(0, 0, 1), vec3(1, 0, 0), vec3(-1, 0, 0),
    vec3(1, 0, 1), vec3(-1, 0, -1), vec3(-1, 0, 1), vec3(1, 0, -1));
const vec3 face_v[10] = vec3[10](
    vec3(0, 1, 0), vec3(0, 0, -1), vec3(0, 1, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0, 1, 0),
    vec3(0, 1, 0), vec3(0, 1, 0), vec3(0, 1, 0), vec3(0, 1, 0));
// Face normals, cross(u, v); the cross quads' are not of unit length.
const vec3 face_normal[10] = vec3[10](
    vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(-1, 0, 0), vec3(0, -1, 0), vec3(0, 0, -1),
    vec3(-1, 0, 1), vec3(1, 0, -1), vec3(-1, 0, -1), vec3(1, 0, 1));

void main() {
    uint word = v_data[0];
    uint face = min((word >> 15) & 15u, 9u);
    vec3 voxel = vec3(float(word & 31u), float((word >> 5) & 31u), float((word >> 10) & 31u)) + vec3(v_origin[0]);
    vec3 o = face_origin[face], u = face_u[face], v = face_v[face];
    if (layer_pass >= 0) {
        uint w = word >> 24u;  // the layer's word of bits: (word >> 19) / 32
        bool cutout = w < uint(cutout_bits.length()) && ((cutout_bits[w] >> ((word >> 19u) & 31u)) & 1u) != 0u;
        if (cutout != (layer_pass == 1)) return;
    }

    // The face's plane seen from the camera: view space puts the camera at the origin.
    vec3 corner0 = voxel + 0.5 + (o - 0.5) * scale;
    vec3 n_view = mat3(view) * face_normal[face];
    vec3 p_view = (view * vec4(corner0, 1.0)).xyz;
    if (dot(n_view, p_view) >= 0.0) return;

    vec4 clip[4];
    mat4 to_clip = projection * view;
    for (int i = 0; i < 4; ++i) {
        vec2 t = vec2(float(i & 1), float(i >> 1));
        clip[i] = to_clip * vec4(voxel + 0.5 + (o + u * t.x + v * t.y - 0.5) * scale, 1.0);
    }
    // Wholly beyond one side of the view volume: nothing to draw.
    for (int axis = 0; axis < 3; ++axis) {
        bool below = true, above = true;
        for (int i = 0; i < 4; ++i) {
            below = below && clip[i][axis] < -clip[i].w;
            above = above && clip[i][axis] > clip[i].w;
        }
        if (below || above) return;
    }

    vec3 n = normalize(face_normal[face]);
    for (int i = 0; i < 4; ++i) {
        uv = vec2(float(i & 1), float(i >> 1));
        layer = word >> 19;
        normal = n;
        gl_Position = clip[i];
        EmitVertex();
    }
    EndPrimitive();
}
