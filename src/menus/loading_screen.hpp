#pragma once
// The loading screen: from the first frame until the game's content is loaded it sets up the
// mods, lets the content loader convert one item per frame, shows the loader's progress, and
// hands the finished registries to the application.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kest {
struct Assets;
class ClientAssets;
class App;
namespace ui {
class Gui;
}
}  // namespace kest

namespace kest::menus {

// The answer of one conversion step.
struct LoadStep {
    struct Progress {
        std::string text;
    };
    struct Error {
        std::string text;
    };
    struct Done {};
    std::variant<Progress, Error, Done> kind;
};

// What the main menu tells of the loading: how many assets, and how long it took.
struct LoadingStatistics {
    std::uint64_t asset_count = 0;
    std::chrono::nanoseconds load_time{0};
};

struct LoadedContent {
    std::shared_ptr<const Assets> assets;
    std::shared_ptr<ClientAssets> client_assets;
    std::uint64_t asset_count = 0;
    std::chrono::nanoseconds load_time{0};  // from the loader's start to the registries built
};

// The staged content loader as the loading screen drives it.
class LoadingSource {
public:
    virtual ~LoadingSource() = default;
    // Converts the next collected item. After an error the failing item stays due, so the next
    // call meets the same error.
    virtual LoadStep iterate() = 0;
    virtual std::size_t loaded_count() const = 0;  // entries in the registries so far
    virtual std::size_t queued_count() const = 0;   // items collected from the mods
    // Builds the registries; called once, after iterate() answered Done. Fails only when
    // something the game cannot run without could not be made; the text says what.
    virtual std::variant<LoadedContent, std::string> consume() = 0;
};

// Finds the mods and runs their set-up, giving the loader of what they collected (made on the
// application's window and audio), or the text of a failure that ends the program.
using FindContent = std::function<std::variant<std::unique_ptr<LoadingSource>, std::string>(App&)>;

struct LoadingView {
    std::string status;
    float fraction = 0.0f;  // 0 to 1
};

// One frame of the loading screen: one loading step, then one GUI pass. Gives what it showed.
LoadingView loading_screen(App& app, ui::Gui& gui);

}  // namespace kest::menus
