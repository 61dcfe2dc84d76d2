#pragma once
// `ui`: client scripts build their own interface every frame with the immediate-mode GUI:
// windows and areas filled by callbacks, layouts, labels, the responses of widgets and the
// inventory widgets (slots, grids, tooltips, the grabbed stack) with the entity transfer.
//
// Every callback receives a `UiHandle` on the region it fills. The GUI has one cursor, so a
// handle only draws while its callback is the innermost one running (the columns of one
// `columns` call share that rank); a handle kept past its callback is refused with a script
// error. A failing callback never ends the window or the frame: its error is shown as a label in
// the region it was filling and printed, and the GUI's scopes are closed on every path.
#include <memory>

#include "modules/binding.hpp"
#include "ui/inventory_widgets.hpp"

namespace kest::modules {

struct UiRegion;  // the record of one region; only the module knows it

struct UiHandle {
    std::shared_ptr<UiRegion> region;
};

// Where a window or area is placed: the anchor as fractions of the screen (0 left/top, 0.5 centre,
// 1 right/bottom), the window's own point at the same fractions, moved by the offset in points.
struct LayoutAlignment {
    float anchor_x = 0.5f, anchor_y = 0.5f;
    float x = 0.0f, y = 0.0f;
};

const ModuleTable& ui_module();

}  // namespace kest::modules

KEST_SCRIPT_TYPE(kest::modules::UiHandle, "UiHandle")
KEST_SCRIPT_TYPE(kest::modules::LayoutAlignment, "LayoutAlignment")
KEST_SCRIPT_TYPE(kest::ui::SlotResponse, "Response")
