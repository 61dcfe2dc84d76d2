// The play-time rows of the script API as the engine registers them: names, parameters, results,
// the docs' index markers and how the first argument is taken. Scripts of the base mod are written
// against exactly these.
#include <gtest/gtest.h>

#include <set>

#include "support/registration_rows.hpp"

namespace kest::modules {
namespace {

// Keeps the module's rows whose function name is in names, in the API's order. The name is the
// text between the module prefix and the first "(": for "item drop(items: ...", module "item" has
// size 4, so the substring starts at 5 and runs 9 - 4 - 1 = 4 characters, giving "drop".
std::vector<std::string> rows_named(const std::string& module, const std::set<std::string>& names) {
    std::vector<std::string> out;
    // Each row reads module, name, parameters, result, index marker and optional trailing words,
    // in the order the API lists them.
    for (const auto& row : test::registered(*standard_api(), module)) {
        const std::string name = row.substr(module.size() + 1, row.find('(') - module.size() - 1);
        // Every overload of a chosen name is kept, so "drop" yields four rows.
        if (names.contains(name)) out.push_back(row);
    }
    return out;
}

// Whole modules are compared exactly, so adding, removing, renaming, retyping or reordering any
// row fails here. Overloads of one name share an index marker (both get_voxel rows carry #1), and
// markers need not be unique: get_entity and spawn_entity both carry #7. Names starting get$ or
// set$ are fields scripts read as properties, such as r.voxel and r.distance in the ray-cast test.
TEST(PlayRows, WorldPhysicsAndGameModulesWhole) {
    EXPECT_EQ(test::registered(*standard_api(), "world"),
              (std::vector<std::string>{
                  "world get_voxel(game_state: GameState, location: VoxelLocation) -> VoxelVariant? #1 ref",
                  "world get_voxel(game_state: GameState, x: integer, y: integer, z: integer) -> VoxelVariant? #1 ref",
                  "world set_voxel(game_state: GameState, location: VoxelLocation, voxel: VoxelVariant) -> unit #2",
                  "world set_voxel(game_state: GameState, x: integer, y: integer, z: integer, voxel: VoxelVariant) -> unit #2",
                  "world random_bool(game_state: GameState, chance: float) -> bool #4",
                  "world random_int(game_state: GameState, min: integer, max: integer) -> integer #5",
                  "world flood_search(game_state: GameState, location: VoxelLocation, spread_allow: VoxelPrefab, "
                  "search_target: VoxelPrefab, max_distance: integer) -> VoxelLocation? #6",
                  "world get_entity(game_state: GameState, entity_id: EntityId) -> Entity? #7",
                  "world spawn_entity(game_state: GameState, prefab: EntityPrefab, position: Vec3, metadata: "
                  "MetaDataContainer) -> EntityId #7",
                  "world get$tick(game_state: GameState) -> integer #5",
                  "world get_entities(game_state: GameState, min: Vec3, max: Vec3, filter: callback) -> Entity[] #6 context",
                  "world remove_entity(game_state: GameState, entity_id: EntityId) -> unit #- changes",
              }));
    // Scripts in the physics test call the function physics both bare and as physics.physics; the
    // ray result's four fields voxel, location, normal and distance have getters only, with normal
    // given as a VoxelLocation.
    EXPECT_EQ(test::registered(*standard_api(), "physics"),
              (std::vector<std::string>{
                  "physics raycast(game_state: GameState, position: Vec3, direction: Vec3, max_distance: float) -> "
                  "VoxelRaycast? #4",
                  "physics raycast_clip(game_state: GameState, position: Vec3, direction: Vec3, max_distance: float) -> "
                  "VoxelRaycast? #5",
                  "physics physics(entity: Entity, collider_size: Vec3, collider_offset: Vec3, game_state: GameState) -> "
                  "unit #5",
                  "physics get$voxel(raycast: VoxelRaycast) -> VoxelVariant #6 ref",
                  "physics get$location(raycast: VoxelRaycast) -> VoxelLocation #7 ref",
                  "physics get$normal(raycast: VoxelRaycast) -> VoxelLocation #8 ref",
                  "physics get$distance(raycast: VoxelRaycast) -> float #9 ref",
              }));
    // get_player_entity_id and validate_player_interact return optional values, matching the empty
    // results the game test expects for unknown or unspawned players; ConstructCategory exposes
    // name and constructs, the two fields the categories test reads.
    EXPECT_EQ(test::registered(*standard_api(), "game"),
              (std::vector<std::string>{
                  "game get_player_entity_id(game_state: GameState, player: text) -> EntityId? #0",
                  "game validate_player_interact(game_state: GameState, player: text, location: VoxelLocation) -> "
                  "Entity? #1",
                  "game get_categorized_constructs(game_state: GameState) -> ConstructCategory[] #2",
                  "game get$name(category: ConstructCategory) -> text #4",
                  "game get$constructs(category: ConstructCategory) -> Construct[] #5",
              }));
}

// The expected lists follow the API's order, not the set's sorted order: for voxel, try_insert
// comes first and break_voxel after place_voxel.
TEST(PlayRows, EntityModuleWholeAndPlayTimeRowsOfTheOthers) {
    // Parameter names are pinned as they stand, trailing underscore included: the ItemStack
    // overload of try_insert takes game_state_ while the WeakItemStack one takes game_state.
    EXPECT_EQ(rows_named("voxel", {"try_insert", "try_pull", "send_message", "place_voxel", "break_voxel", "interact",
                                   "voxel_entity_transfer"}),
              (std::vector<std::string>{
                  "voxel try_insert(target: VoxelLocation, side: VoxelDirection, items: ItemStack, game_state_: "
                  "GameState) -> bool #62",
                  "voxel try_insert(target: VoxelLocation, side: VoxelDirection, items: WeakItemStack, game_state: "
                  "GameState) -> bool #63",
                  "voxel try_pull(target: VoxelLocation, side: VoxelDirection, max_items: integer, game_state_: "
                  "GameState) -> ItemStack? #71",
                  "voxel send_message(location: VoxelLocation, message_type: text, message: any, game_state_: GameState) "
                  "-> EventResponse #72",
                  "voxel place_voxel(location: VoxelLocation, voxel: VoxelVariant, entity: any, game_state: GameState) -> "
                  "EventResponse #73",
                  "voxel break_voxel(location: VoxelLocation, entity: any, game_state: GameState) -> EventResponse #73",
                  "voxel interact(location: VoxelLocation, entity: Entity, game_state_: GameState) -> EventResponse #74",
                  "voxel voxel_entity_transfer(clicked_slot: SlotRef, location: VoxelLocation, voxel: VoxelVariant, "
                  "entity: Entity, game_state: GameState) -> bool #16",
              }));
    // The entity module is compared whole, including two pairs of == and != operators, one on
    // EntityPrefab and one on EntityId, and the fields id, spawn_tick, prefab and
    // previous_heading, which have a get$ row but no set$ row.
    EXPECT_EQ(test::registered(*standard_api(), "entity"),
              (std::vector<std::string>{
                  "entity start_interacting(entity: Entity, location: VoxelLocation) -> unit #1",
                  "entity get$metadata(entity: Entity) -> MetaDataContainer #2 ref",
                  "entity set$metadata(entity: Entity, metadata: MetaDataContainer) -> unit #3",
                  "entity EntityBuilder(identifier: text, name: text, event_script: text) -> EntityBuilder #4",
                  "entity EntityIdentifier(identifier: text) -> EntityIdentifier #14",
                  "entity get_prefab(game_state: GameState, identifier: EntityIdentifier) -> EntityPrefab? #15 ref",
                  "entity get$identifier(prefab: EntityPrefab) -> EntityIdentifier #10",
                  "entity ==(a: EntityPrefab, b: EntityPrefab) -> bool #10 ref",
                  "entity !=(a: EntityPrefab, b: EntityPrefab) -> bool #10 ref",
                  "entity get$id(entity: Entity) -> EntityId #4 ref",
                  "entity get$position(entity: Entity) -> Vec3 #5 ref",
                  "entity set$position(entity: Entity, position: Vec3) -> unit #6",
                  "entity get$velocity(entity: Entity) -> Vec3 #7 ref",
                  "entity set$velocity(entity: Entity, velocity: Vec3) -> unit #8",
                  "entity get$heading(entity: Entity) -> Vec2 #9 ref",
                  "entity set$heading(entity: Entity, heading: Vec2) -> unit #10",
                  "entity get$spawn_tick(entity: Entity) -> integer #9 ref",
                  "entity ==(a: EntityId, b: EntityId) -> bool #11",
                  "entity !=(a: EntityId, b: EntityId) -> bool #12",
                  "entity get$prefab(entity: Entity) -> EntityPrefab #13",
                  "entity get$previous_heading(entity: Entity) -> Vec2 #13",
                  "entity can_insert_some(entity: Entity, items: any[], game_state: GameState) -> bool #13 ref",
                  "entity try_insert_some(entity: Entity, items: any[], game_state: GameState) -> ItemStack[]? #13 changes",
              }));
    // drop has one overload for each pairing of ItemStack or WeakItemStack with a Vec3 or
    // VoxelLocation position; the two ItemStack rows share #54 and the two WeakItemStack rows #55.
    EXPECT_EQ(rows_named("item", {"drop"}),
              (std::vector<std::string>{
                  "item drop(items: ItemStack, position: Vec3, game_state: GameState) -> unit #54",
                  "item drop(items: WeakItemStack, position: Vec3, game_state_: GameState) -> unit #55",
                  "item drop(items: ItemStack, position: VoxelLocation, game_state: GameState) -> unit #54",
                  "item drop(items: WeakItemStack, position: VoxelLocation, game_state: GameState) -> unit #55",
              }));
    // place carries "#-" in place of a numbered marker, as remove_entity does in the world module.
    EXPECT_EQ(rows_named("construct", {"render", "validate", "place"}),
              (std::vector<std::string>{
                  "construct render(construct_variant: ConstructVariant, location: VoxelLocation, client_state: "
                  "ClientState) -> unit #17 ref",
                  "construct validate(construct_variant: ConstructVariant, location: VoxelLocation, game_state: "
                  "GameState) -> text? #18 ref",
                  "construct place(construct_variant: ConstructVariant, location: VoxelLocation, entity: Entity, "
                  "game_state: GameState) -> text? #- ref",
              }));
    // find_possible_recipe takes both inventories as untyped arrays, any[], and returns an
    // optional Recipe.
    EXPECT_EQ(rows_named("recipe", {"find_possible_recipe"}),
              (std::vector<std::string>{
                  "recipe find_possible_recipe(crafter: text, input_inventory: any[], output_inventory: any[], "
                  "game_state_: GameState) -> Recipe? #6",
              }));
}

}  // namespace
}  // namespace kest::modules
