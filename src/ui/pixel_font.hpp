#pragma once
// The GUI's embedded pixel font: a TrueType font whose glyphs are drawn on a grid of square
// pixels (seven rows above the baseline, two below), registered as "pixel_font".
#include <span>

namespace kest::ui {

std::span<const unsigned char> pixel_font_ttf();

}  // namespace kest::ui
