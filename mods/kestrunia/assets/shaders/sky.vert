#version 450 core
// Sky: the renderer hands over a small mesh (attribute "position"), but the sky must fill the whole window behind the
// world, so the vertices are placed by their index instead: the indices 0, 2, 3 and 1 make one
// triangle over the whole screen and one spare. Depth is 1.0 (z = w), the far plane, which passes
// the less-or-equal test against a cleared depth buffer.
uniform mat4 projection;
uniform mat4 view;  // rotation only

out vec3 direction;

void main() {
    const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(3.0, 3.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    vec2 ndc = corners[gl_VertexID & 3];
    // The view ray through this corner, in world orientation.
    vec4 eye = inverse(projection) * vec4(ndc, 1.0, 1.0);
    direction = transpose(mat3(view)) * (eye.xyz / eye.w);
    gl_Position = vec4(ndc, 1.0, 1.0);
}
