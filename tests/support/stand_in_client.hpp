#pragma once
// A client without a renderer, for tests of the windows against a real host: it follows a hosted
// world through its transport (takes the world download, applies each partial world as it
// arrives, keeps the online players), asks for the pause menu on the pause key and for the
// disconnection notice when the connection ends. It draws nothing.
#include <memory>
#include <ostream>
#include <string>

#include "app.hpp"

namespace kest::test {

std::unique_ptr<GameClient> stand_in_client(std::shared_ptr<const Assets> assets, std::string player_id,
                                            std::unique_ptr<NetworkTransport> transport, std::string world_name,
                                            std::ostream& out);

}  // namespace kest::test
