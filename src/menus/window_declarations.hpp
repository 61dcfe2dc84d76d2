#pragma once
// What the declarations of the window functions name: the application object, the GUI and the
// window shell's event loop.
namespace kest {
class App;
namespace ui {
class Gui;
}
namespace platform {
class EventLoop;
}
}  // namespace kest
