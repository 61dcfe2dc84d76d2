// Process state every benchmark row runs in, whatever ran before it.
//
// The game always runs several threads (host, meshing, sound). Once a process has started a second
// thread, the C++ library counts shared references (every copied voxel handle) with atomic
// instructions, which it leaves out while the process has only ever had one thread; that switch is
// never undone. Without this, rows that run before the first row starting a thread (or alone, under
// a filter) measure the cheaper single-threaded counting, and the same row reads three times slower
// after others. One thread is started and joined before any row runs.
#include <thread>

namespace {

const bool started_a_thread = [] {
    std::thread([] {}).join();
    return true;
}();

}  // namespace
