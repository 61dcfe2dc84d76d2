/*
 * Feeds the thread's AllocationMeter with the size of each heap block taken or given back on that
 * thread. Under AddressSanitizer it registers malloc and free hooks once. Otherwise it defines
 * malloc, calloc, realloc and free itself, forwarding each to the C library and reporting usable
 * block sizes. Reports go to the meter this thread constructed last, and are dropped before any
 * exists or after it is destroyed.
 */
#include "support/allocation_meter.hpp"

#include <cstdlib>

namespace kest::test {
namespace {

// Thread-local, so each thread's allocations count only toward a meter made on that thread.
thread_local AllocationMeter* t_meter = nullptr;

void on_taken(std::size_t bytes) {
    if (AllocationMeter* m = t_meter) m->taken(bytes);
}
void on_given_back(std::size_t bytes) {
    if (AllocationMeter* m = t_meter) m->given_back(bytes);
}

}  // namespace
}  // namespace kest::test

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, which owns malloc, its allocator reports every block to these hooks.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace kest::test {
namespace {

void malloc_hook(const volatile void*, std::size_t size) { on_taken(size); }
void free_hook(const volatile void* p) {
    // The free hook is given no size, so the block's size is asked of the sanitizer, and only
    // while a meter is running.
    if (p && t_meter) on_given_back(__sanitizer_get_allocated_size(p));
}
void install_hooks() {
    // A static local's initialiser runs once per process, so the hooks are never installed twice.
    static const bool installed = (__sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook), true);
    (void)installed;
}

}  // namespace
}  // namespace kest::test
#else
// Elsewhere the test program's own malloc family stands in front of the C library's.
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    // The usable size can exceed the request, and free reports the same figure, so taking and
    // giving back a block balance.
    if (p) kest::test::on_taken(malloc_usable_size(p));
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    if (p) kest::test::on_taken(malloc_usable_size(p));
    return p;
}
void* realloc(void* old, std::size_t size) {
    // Read before the call, because realloc may release `old`.
    const std::size_t before = old ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, size);
    // A failed realloc with a nonzero size leaves `old` held, so nothing is given back; realloc(p,
    // 0) returning null counts as releasing p.
    if (p || size == 0) kest::test::on_given_back(before);
    if (p) kest::test::on_taken(malloc_usable_size(p));
    return p;
}
void free(void* p) {
    if (p) kest::test::on_given_back(malloc_usable_size(p));
    __libc_free(p);
}
}

namespace kest::test {
namespace {
void install_hooks() {}
}  // namespace
}  // namespace kest::test
#endif

namespace kest::test {

AllocationMeter::AllocationMeter() {
    install_hooks();
    t_meter = this;
}

AllocationMeter::~AllocationMeter() { t_meter = nullptr; }

}  // namespace kest::test
