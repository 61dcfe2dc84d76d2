#pragma once
// Which system window is open: one value that every window navigates by overwriting. Windows keep
// their small per-window state in the variant's payload, so closing a window forgets it and
// reopening starts fresh.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kest {

struct WorldManageMenuState {
    std::optional<std::string> selected;  // the save chosen in the list, file name without extension
    std::optional<std::string> status;    // why the last Load did not start the world
    std::optional<std::string> deleting{};  // "Delete" was clicked: the save asked about
    // New or Load was clicked. Building the world's client holds the window still for a while, so
    // the world starts only once a frame saying so is on screen.
    struct Starting {
        std::optional<std::string> save;  // the save to load; none for a new world
        bool shown = false;                // a frame saying "Starting the world..." was drawn
        bool operator==(const Starting&) const = default;
    };
    std::optional<Starting> starting{};
    bool operator==(const WorldManageMenuState&) const = default;
};

struct SystemMenuState {
    struct Main { bool operator==(const Main&) const = default; };
    struct Paused {
        std::optional<std::string> notice;  // what the window that led back here did ("Saved ...")
        bool operator==(const Paused&) const = default;
    };
    struct Settings {
        std::uint8_t tab = 0;  // 0 opens on the general tab, 2 on the controls
        std::optional<std::string> status{};  // why the last save failed
        bool operator==(const Settings&) const = default;
    };
    struct SaveGame {
        std::string name;                   // the typed save name
        std::optional<std::string> status;  // why the last save failed
        bool confirming = false;            // "Overwrite" was clicked: asking before replacing the save
        std::optional<std::string> deleting{};  // "Delete" was clicked: the save asked about
        bool operator==(const SaveGame&) const = default;
    };
    struct WorldManage {
        WorldManageMenuState state;
        bool operator==(const WorldManage&) const = default;
    };
    struct Mods {
        std::optional<std::string> selected;
        bool operator==(const Mods&) const = default;
    };
    struct Multiplayer { bool operator==(const Multiplayer&) const = default; };
    struct Servers {
        // A join was asked for: as with a world, the client is made once a frame saying
        // "Connecting to <address>..." is on screen.
        struct Joining {
            std::string address;
            bool shown = false;
            bool operator==(const Joining&) const = default;
        };
        std::optional<Joining> joining{};
        bool operator==(const Servers&) const = default;
    };
    struct Disconnected {
        std::string reason;
        bool operator==(const Disconnected&) const = default;
    };

    static constexpr std::uint8_t settings_tab_general = 0;
    static constexpr std::uint8_t settings_tab_controls = 2;

    std::variant<Main, Paused, Settings, SaveGame, WorldManage, Mods, Multiplayer, Servers, Disconnected> kind;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(kind); }
    bool operator==(const SystemMenuState&) const = default;
};

// Runs a window on a copy of the menu's payload of type T (which the menu must hold), then writes
// the copy back only if the window left the menu on the same variant: a window that navigates
// away loses its edits, and one that stays keeps them.
template <typename T, typename Window>
void with_menu_payload(SystemMenuState& menu, Window&& window) {
    T copy = std::get<T>(menu.kind);
    window(copy);
    if (menu.is<T>()) menu.kind = std::move(copy);
}

}  // namespace kest
