// Time from starting the game program to its first title-screen menu frame, under a virtual X
// server: documentation, window, OpenGL context, GUI, content loading and the first menu frame.
#include <benchmark/benchmark.h>

#include "../tests/support/game_process.hpp"
#include "../tests/support/temp_dir.hpp"

using namespace kest;
using namespace kest::test;

namespace {

void BM_StartToMainMenu(benchmark::State& state) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) return state.SkipWithError("Xvfb is not installed");
    VirtualDisplay display(*xvfb);
    if (display.name.empty()) return state.SkipWithError("the virtual X server did not start");
    TempDir dir("kest_start_bench_");
    prepare_game_folder(dir.path, /*all_mods=*/true);
    const auto out = dir.path / "out.log";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ChildProcess game({game_binary().string()},
                          {dir.path, {{"DISPLAY", display.name}, {"WAYLAND_DISPLAY", std::nullopt}}, out, {}});
        // The screen driver prints this at the start of the first menu frame.
        bool shown = false;
        while (game.running() && !(shown = has_line(out, "Reset server discovery."))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            game.wait_for_exit(std::chrono::milliseconds(0));
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!shown) return state.SkipWithError("the game ended before its menu");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        game.signal(SIGTERM);
        game.wait_for_exit(std::chrono::seconds(10));
    }
}
BENCHMARK(BM_StartToMainMenu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
