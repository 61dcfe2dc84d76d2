#pragma once
#include <cstdint>

namespace kest {

// A script handler's answer: ACCEPT lets the action go ahead, CANCEL stops it.
enum class EventResponse : std::uint8_t { Accept = 0, Cancel = 1 };

}  // namespace kest
