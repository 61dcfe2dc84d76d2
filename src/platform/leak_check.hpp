#pragma once
// Pauses the leak checker of sanitizer builds on this thread for a scope. For calls into the
// graphics driver only: it keeps a few blocks of its own for the life of the process, and since it
// is built without frame pointers those blocks are reported without a usable stack, so no
// suppression by library name can match them. Does nothing in other builds.
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace kest::platform {

#ifdef __SANITIZE_ADDRESS__
using DriverLeakScope = __lsan::ScopedDisabler;
#else
struct DriverLeakScope {
    DriverLeakScope() {}  // a user-provided constructor: no unused-variable warning where it is used
};
#endif

}  // namespace kest::platform
