#pragma once
// `client`: what client scripts reach of the client: the replica game state, actions sent to the
// host, whether an entity is the one this client controls, the camera, the interpolation between
// ticks and players' skins. Main thread only: every function takes the `ClientState` handle.
#include "modules/binding.hpp"

namespace kest::modules {

const ModuleTable& client_module();

}  // namespace kest::modules
