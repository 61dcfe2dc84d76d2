#pragma once
// The game's content from ./mods to the registries in one call, for tools, benchmarks and tests
// (the game itself drives the same steps one builder per frame from its loading screen):
//
//   HeadlessClientSink sink;                              // or a GL sink on a current context
//   auto loaded = content::load_game_content(sink);
//   if (auto* error = std::get_if<std::string>(&loaded)) { /* print it, stop */ }
#include <string>
#include <variant>

#include "assets/client_sink.hpp"
#include "assets/loader.hpp"
#include "content/discovery.hpp"

namespace kest::content {

// Discovery, every stage, completion and, with `require_base`, the check of the base game's
// content. The text of the first failure otherwise: discovery's fatal text, the error of the
// builder that could not be converted, the completion's failure or the missing base content.
std::variant<LoadedAssets, std::string> load_game_content(ClientSink& sink, const DiscoveryOptions& options = {},
                                                          bool require_base = true);

}  // namespace kest::content
