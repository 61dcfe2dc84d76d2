#pragma once
// Pauses the leak checker of sanitizer builds on this thread for a scope. For calls into the
// graphics driver only: it keeps a few blocks of its own for the life of the process, and since it
// is built without frame pointers those blocks are reported without a usable stack, so no
// suppression by library name can match them. Does nothing in other builds.
#ifdef __SANITIZE_ADDRESS__
#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstring>
#endif

namespace kest::platform {

#ifdef __SANITIZE_ADDRESS__
using DriverLeakScope = __lsan::ScopedDisabler;
#else
struct DriverLeakScope {
    DriverLeakScope() {}  // a user-provided constructor: no unused-variable warning where it is used
};
#endif

// Keeps the graphics driver's modules loaded until the process ends, in sanitizer builds. The
// window system unloads them as it closes, before the leak check runs; the blocks their globals
// still point to would then read as leaks without a stack that names them. Does nothing in other
// builds.
inline void keep_driver_loaded() {
#ifdef __SANITIZE_ADDRESS__
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/"))
                ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
#endif
}

}  // namespace kest::platform
