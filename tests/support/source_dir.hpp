#pragma once

// The checkout the tests and benchmarks run from. It is compiled into one small generated file
// rather than into every object, so objects stay the same across checkouts and a compiler cache
// can share them.
const char* kest_source_dir();
