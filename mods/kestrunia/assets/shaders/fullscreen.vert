#version 450 core
// Full-screen passes: four vertices drawn as a triangle fan, no vertex attributes. Vertex i sits
// at the corner (i & 1, i >> 1 & 1) turned into fan order: (0,0), (1,0), (1,1), (0,1).
out vec2 screen_uv;

void main() {
    const vec2 corners[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
    screen_uv = corners[gl_VertexID & 3];
    gl_Position = vec4(screen_uv * 2.0 - 1.0, 0.0, 1.0);
}
