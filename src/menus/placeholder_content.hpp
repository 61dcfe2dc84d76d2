#pragma once
// Stands in for mod loading until it exists: registers the few settings that the window and the
// menus read, with the base game's defaults, one per frame, then applies ./preferences.toml.
#include <filesystem>
#include <memory>

#include "menus/loading_screen.hpp"

namespace kest::menus {

std::unique_ptr<LoadingSource> placeholder_content(std::filesystem::path preferences = "preferences.toml");

}  // namespace kest::menus
