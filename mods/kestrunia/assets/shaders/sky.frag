#version 450 core
// A vertical gradient: horizon colour at eye level, zenith colour overhead, nadir colour below.
// The colours are display (sRGB) values and are written as they are.
in vec3 direction;

uniform vec3 horizon;
uniform vec3 zenith;
uniform vec3 nadir;

layout(location = 0) out vec4 frag_color;

void main() {
    float up = normalize(direction).y;
    vec3 color = up >= 0.0 ? mix(horizon, zenith, pow(up, 0.6)) : mix(horizon, nadir, pow(-up, 0.8));
    frag_color = vec4(color, 1.0);
}
