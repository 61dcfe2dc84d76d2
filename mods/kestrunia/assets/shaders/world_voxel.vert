#version 450 core
// A single voxel drawn outside the chunk meshes (construct previews and the like): its face words
// all sit at one world position.
layout(location = 0) in uint data;

uniform ivec3 world_position;

flat out uint v_data;
flat out ivec3 v_origin;

void main() {
    v_data = data & ~0x7FFFu;  // the words carry position 0; the voxel is at world_position
    v_origin = world_position;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
