#pragma once
// The one way into toml++ for this project. Include this, never <toml++/toml.h> directly.
//
// toml++ checks some of its parser's expectations with assert(), and malformed input such as
// "[[[" trips them, so a bad preferences or settings file would abort debug builds. The parser
// reports every such input as a parse error all the same, so its asserts are switched off here.
// All translation units must see the same setting: the library is header-only and the asserting
// and non-asserting copies of its inline functions must not mix in one program.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>
