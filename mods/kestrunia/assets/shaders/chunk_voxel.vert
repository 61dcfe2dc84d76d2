#version 450 core
#extension GL_ARB_shader_draw_parameters : require
// Chunk faces: one point per face word. The chunk's voxel origin comes from the RenderData block,
// indexed by which draw of the multi-draw this is; the geometry stage builds the face.
layout(location = 0) in uint data;

// Declared with the layout the renderer checks at start-up: three tightly packed int arrays.
layout(shared) uniform RenderData {
    int chunk_x[2048];
    int chunk_y[2048];
    int chunk_z[2048];
};

flat out uint v_data;
flat out ivec3 v_origin;

void main() {
    v_data = data;
    v_origin = ivec3(chunk_x[gl_DrawIDARB], chunk_y[gl_DrawIDARB], chunk_z[gl_DrawIDARB]);
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
