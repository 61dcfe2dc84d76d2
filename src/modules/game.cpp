/*
 * Answers the game-wide questions of the "game" script module and builds that module.
 * categorize_constructs copies the non-null constructs out of the asset registry, orders them in
 * two sort passes and starts a new group wherever the category changes. The player functions map a
 * player identifier to an entity id through the world's player table. validate_player_interact
 * also reads that entity's metadata while holding the game state's read borrow. game_module builds
 * its table on the first call and returns the same table on every later call.
 */
#include "modules/game.hpp"

#include <algorithm>
#include <optional>

#include "modules/construct.hpp"
#include "modules/entity.hpp"
#include "modules/handles.hpp"

namespace kest::modules {

std::vector<ConstructCategory> categorize_constructs(const Assets& assets) {
    std::vector<std::shared_ptr<const Construct>> all;
    all.reserve(assets.constructs.size());
    for (const auto& [id, construct] : assets.constructs)
        if (construct) all.push_back(construct);
    // The registry's own order is a hash map's: fix it first, so that ties come out the same.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a->identifier.identifier() != b->identifier.identifier())
            return a->identifier.identifier() < b->identifier.identifier();
        return a->identifier.hash() < b->identifier.hash();
    });
    // Because this pass is stable, constructs equal in category, priority and name keep the
    // identifier order set by the first sort, so they come out the same way on every run.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a->category != b->category) return std::string_view(a->category) < std::string_view(b->category);
        // Priorities are compared as unsigned 64-bit values. For example, -1 becomes 2^64 - 1 and
        // sorts after 5, so every negative priority comes after every non-negative one.
        const auto pa = static_cast<std::uint64_t>(a->priority), pb = static_cast<std::uint64_t>(b->priority);
        if (pa != pb) return pa < pb;
        return std::string_view(a->name) < std::string_view(b->name);
    });
    std::vector<ConstructCategory> out;
    for (auto& construct : all) {
        // A new group opens only when the category differs from the previous construct's. The sort
        // has already made each category contiguous, so each category yields exactly one group.
        if (out.empty() || out.back().name != construct->category) out.push_back({construct->category, {}});
        out.back().constructs.push_back(std::move(construct));
    }
    return out;
}

namespace {

// Returns nothing when the identifier has no entry in the world's player table.
std::optional<EntityId> player_entity_id(const GameState& gs, const std::string& player) {
    auto it = gs.world.players.find(player);
    if (it == gs.world.players.end()) return std::nullopt;
    return it->second;
}

std::optional<EntityId> get_player_entity_id(GameStateHandle game_state, std::string player) {
    return player_entity_id(*game_state.read(), player);
}

// The player's entity when its "State:Interacting" holds exactly this location.
std::optional<EntityHandle> validate_player_interact(GameStateHandle game_state, std::string player,
                                                     VoxelLocation location) {
    // The read borrow is held until the function returns, across both the entity lookup and the
    // metadata read.
    auto gs = game_state.read();
    const auto id = player_entity_id(*gs, player);
    if (!id) return std::nullopt;
    EntityCell cell = gs->world.get_entity(*id);
    // If the world gives back an empty cell for the id, the result is nil, the same as for an
    // unknown player.
    if (!cell) return std::nullopt;
    EntityHandle entity = entity_handle(std::move(cell));
    auto e = entity.read();
    const VoxelLocation* at = e->metadata.get_as<VoxelLocation>("State:Interacting");
    // A missing value and a different location both give nil; only an exact match returns the
    // entity handle.
    if (!at || *at != location) return std::nullopt;
    return entity;
}

std::vector<ConstructCategory> get_categorized_constructs(GameStateHandle game_state) {
    return categorize_constructs(*game_state.read()->assets);
}

std::string category_name(ConstructCategory c) { return c.name; }
std::vector<ConstructHandle> category_constructs(ConstructCategory c) { return c.constructs; }

}  // namespace

const ModuleTable& game_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("game");
        m.type<ConstructCategory>();
        m.fn<&get_player_entity_id>("get_player_entity_id", {"game_state", "player"},
                                    "/// The id of the entity the player (by identifier, such as \"STEAM_\" and the\n"
                                    "/// number) controls, or nil when the player is unknown or has no entity yet.\n"
                                    "/// # index:0");
        m.fn<&validate_player_interact>(
            "validate_player_interact", {"game_state", "player", "location"},
            "/// The player's entity when it is interacting with the voxel at the location (its\n"
            "/// \"State:Interacting\" holds that location), else nil. Put it in front of every action that\n"
            "/// comes from a voxel's window.\n/// # index:1");
        m.fn<&get_categorized_constructs>(
            "get_categorized_constructs", {"game_state"},
            "/// Every construct grouped by category for the build menu: categories in byte order, and\n"
            "/// within one by priority (as unsigned: negative ones last), then display name.\n/// # index:2");
        m.fn<&category_name>("get$name", {"category"}, "/// The category's name.\n/// # index:4");
        m.fn<&category_constructs>("get$constructs", {"category"},
                                   "/// The category's constructs in display order.\n/// # index:5");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
