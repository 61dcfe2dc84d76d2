#include "host_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_entities.hpp"

namespace kest {
namespace {

// The ids whose records changed after tick `since`.
std::vector<EntityId> changed_ids(const EntityRecords& records, std::uint64_t since) {
    std::vector<EntityId> ids;
    for (const auto& entry : records.changed_since(since)) ids.push_back(entry.id);
    return ids;
}

// Every way the host changes an entity, or seems to, and whether clients must hear of it. The
// records skip entities nothing borrowed for writing, so a write that leaves the bytes as they
// were, and a new cell that has seen as few writes as the old one, must still be told apart.
TEST(EntityRecords, AnEntityIsSentAgainExactlyWhenItsRecordChanged) {
    struct Case {
        std::string name;
        std::function<void(World&, EntityId)> change;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"nothing done", [](World&, EntityId) {}, false},
        {"read only", [](World& w, EntityId id) { (void)w.get_entity(id).borrow()->position; }, false},
        {"borrowed for writing, nothing changed", [](World& w, EntityId id) { (void)w.get_entity(id).borrow_mut(); },
         false},
        {"moved", [](World& w, EntityId id) { w.get_entity(id).borrow_mut()->position.x += 1.0; }, true},
        {"metadata set through a lent borrow",
         [](World& w, EntityId id) {
             const EntityCell cell = w.get_entity(id);
             cell.try_lend_mut().value()->metadata.set("Lit", MetaData::boolean(true));
         },
         true},
        {"replaced by a new cell that was never written",
         [](World& w, EntityId id) {
             Entity copy = *w.get_entity(id).borrow();
             copy.velocity.y = -3.0;
             w.entities.insert_or_assign(id, EntityCell::make(std::move(copy)));
         },
         true},
    };
    const auto prefab = test::make_entity_prefab("Mob:Test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world("records", 1);
        Entity e;
        e.prefab = prefab;
        e.position = {1.5, 2.0, 3.5};
        const EntityId id = world.spawn_entity(std::move(e));
        EntityRecords records;
        records.refresh(world, {});
        ++world.tick;
        records.refresh(world, {});
        EXPECT_TRUE(changed_ids(records, world.tick - 1).empty());

        ++world.tick;
        c.change(world, id);
        records.refresh(world, {});
        EXPECT_EQ(changed_ids(records, world.tick - 1), c.sent ? std::vector<EntityId>{id} : std::vector<EntityId>{});

        // Told once: the next refresh with nothing done sends nothing more.
        ++world.tick;
        records.refresh(world, {});
        EXPECT_TRUE(changed_ids(records, world.tick - 1).empty());
    }
}

}  // namespace
}  // namespace kest
