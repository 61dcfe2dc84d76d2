/*
 * Tests item builders, the stored record of item stacks and its resolution against an asset
 * registry, and stack equality, hashing and cloning. A fixture registers one plank prefab in an
 * Assets registry and keeps its handle. Tests load and resolve stacks against that registry and
 * check that a resolved stack holds the registry's own pointer. Stored stacks are checked byte for
 * byte in the current form. They are also read back from older forms, including the cut of
 * oversized quantities and the rejection of malformed input.
 */
#include <gtest/gtest.h>

#include <memory>
#include <unordered_set>

#include "support/record_bytes.hpp"
#include "assets/item.hpp"

using namespace kest;

namespace {

using namespace kest::test;

// gtest builds this fixture again for each test, so every test starts from a registry that holds
// only the plank.
class ItemTest : public ::testing::Test {
protected:
    ItemTest() {
        auto prefab = std::make_shared<const ItemPrefab>(
            ItemBuilder::create("Plank:Test", "Plank", "A plank", "PlankIcon:Test").with_burn(300).to_prefab());
        // Registered under the prefab's own identifier, which is the key that load, resolve and
        // into_slot look up.
        assets.items.emplace(prefab->identifier, prefab);
        plank = prefab;
    }
    Assets assets;
    std::shared_ptr<const ItemPrefab> plank;
};

// Checks the defaults from create (a stack size of 128 and no burn ticks), that chained setters
// change the builder, and that to_prefab carries every field over.
TEST_F(ItemTest, BuilderDefaultsSettersAndConversion) {
    ItemBuilder b = ItemBuilder::create("Coal:Test", "Coal", "Burns", "CoalIcon:Test");
    EXPECT_EQ(b.stack_size, 128u);
    EXPECT_EQ(b.burn_ticks, 0);
    EXPECT_EQ(b.identifier, ItemIdentifier("Coal:Test"));
    EXPECT_EQ(b.icon, TextureIdentifier("CoalIcon:Test"));

    // The script setter keeps the low 32 bits of its integer.
    EXPECT_EQ(ItemBuilder(b).stacking_to(-1).stack_size, 4294967295u);
    EXPECT_EQ(ItemBuilder(b).stacking_to((1LL << 32) + 16).stack_size, 16u);

    // with_burn accepts a negative value and keeps it exactly as given; nothing clamps it.
    ItemBuilder queued = b.with_burn(-5).stacking_to(64);
    ItemPrefab p = queued.clone().to_prefab();
    EXPECT_EQ(p.identifier.identifier(), "Coal:Test");
    EXPECT_EQ(p.name, "Coal");
    EXPECT_EQ(p.description, "Burns");
    EXPECT_EQ(p.icon.identifier(), "CoalIcon:Test");
    EXPECT_EQ(p.stack_size, 64u);
    EXPECT_EQ(p.burn_ticks, -5);
    // Converting a copy leaves the queued builder intact.
    EXPECT_EQ(queued.name, "Coal");
    EXPECT_EQ(queued.identifier.identifier(), "Coal:Test");
}

// The stored stack record: bytes of the current form, and what each form reads back.
TEST_F(ItemTest, StoredStackRecord) {
    // Pairs a quantity with the varint bytes it must be stored as.
    struct Case {
        std::uint32_t quantity;
        Bytes varint;
    };
    const Case layouts[] = {{0, B({0x00})}, {127, B({0x7F})}, {300, B({0xAC, 0x02})}, {268435455, B({0xFF, 0xFF, 0xFF, 0x7F})}};
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.quantity);
        MetaDataContainer meta;
        meta.set("q", MetaData::boolean(true));
        // The expected record is the identifier string, then the quantity varint, then the
        // metadata map. The map is its entry count followed by key, type name and value for each
        // entry, here one BOOL entry.
        const Bytes expected = cat({S("Plank:Test"), c.varint, B({1}), S("q"), S("BOOL"), B({1})});
        ByteListWriter w;
        const WeakItemStack weak{ItemIdentifier("Plank:Test"), c.quantity, meta};
        ASSERT_TRUE(weak.save(w));
        EXPECT_EQ(w.data(), expected);
        ByteListWriter live;
        // A live stack must save the same bytes as its weak form, so either one can write the
        // record.
        ItemStack{plank, c.quantity, meta}.save(live);
        EXPECT_EQ(live.data(), expected);

        ByteCursorReader r(expected);
        // Loading must consume exactly the record and leave nothing behind, so that records can
        // follow one another in a single stream.
        auto back = WeakItemStack::load(r, "v3", assets);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, (WeakItemStack{ItemIdentifier("Plank:Test"), c.quantity, meta}));
        EXPECT_EQ(r.remaining(), 0u);
    }

    struct ReadCase {
        const char* name;
        std::string version;
        Bytes bytes;
        std::optional<std::uint32_t> quantity;
    };
    // Older versions are built with the L and U64 helpers rather than S and varints, so the
    // version string decides how the bytes are read. In the first case (1 << 32) + 1 loses its
    // high bit and reads as 1. Quantities above kMaxStoredQuantity are clamped to it.
    const ReadCase reads[] = {
        {"v2 keeps the low 32 bits of the quantity", "v2", cat({L("Plank:Test"), U64((1ULL << 32) + 1), U64(0)}), 1},
        {"v1 reads like v2", "v1", cat({L("Plank:Test"), U64(7), U64(0)}), 7},
        {"an old quantity a stack can hold stays", "v2", cat({L("Plank:Test"), U64(kMaxStoredQuantity), U64(0)}),
         kMaxStoredQuantity},
        {"a larger old quantity is cut to the most a stack holds", "v2", cat({L("Plank:Test"), U64(1u << 28), U64(0)}),
         kMaxStoredQuantity},
        {"the fourth varint byte ends the quantity", "v3", cat({S("Plank:Test"), B({0x80, 0x80, 0x80, 0x81}), B({0})}),
         1u << 21},
        {"unknown items still read (resolved later)", "v3", cat({S("Gone:Test"), B({1, 0})}), 1},
        {"v3 data read as v2 fails", "v2", cat({S("Plank:Test"), B({1, 0})}), std::nullopt},
        {"cut inside the varint", "v3", cat({S("Plank:Test"), B({0x80})}), std::nullopt},
        {"missing metadata map", "v3", cat({S("Plank:Test"), B({1})}), std::nullopt},
        {"identifier not UTF-8", "v3", cat({B({1, 0xFF}), B({1, 0})}), std::nullopt},
        {"malformed metadata map", "v3", cat({S("Plank:Test"), B({1, 1}), S("k"), S("NOPE")}), std::nullopt},
    };
    // Only presence and quantity are compared. Any failing read must return empty rather than a
    // partial stack.
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        ByteCursorReader r(c.bytes);
        testing::internal::CaptureStdout();  // a cut quantity is reported (the world file test reads it)
        auto got = WeakItemStack::load(r, c.version, assets);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(got.has_value(), c.quantity.has_value());
        if (got) {
            EXPECT_EQ(got->quantity, *c.quantity);
        }
    }
}

// resolve looks the identifier up in the registry and returns a live stack that shares the
// registered prefab. to_weak turns that stack back into a stored stack equal to the one it started
// from.
TEST_F(ItemTest, ResolvingStoredStacks) {
    MetaDataContainer meta;
    meta.set("n", MetaData::i64(3));
    WeakItemStack known{ItemIdentifier("Plank:Test"), 5, meta};
    auto live = known.resolve(assets);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->item, plank);  // the registry's own handle
    EXPECT_EQ(live->quantity, 5u);
    EXPECT_EQ(live->metadata, meta);
    EXPECT_EQ(live->to_weak(), known);

    testing::internal::CaptureStdout();
    // into_slot with an identifier missing from the registry prints a notice and gives an empty
    // slot instead of failing.
    SlotData slot = WeakItemStack{ItemIdentifier("Missing:Test"), 1, {}}.into_slot(assets);
    // Flushes so the notice is in the captured output before it is read.
    std::cout << std::flush;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find item 'Missing:Test'. Replacing with nothing...\n");
    EXPECT_FALSE(slot);
}

// Unequal stacks are also checked for differing hashes, so a hash that ignored the item, quantity
// or metadata would fail here.
TEST_F(ItemTest, EqualityAndHashing) {
    auto other = std::make_shared<const ItemPrefab>(ItemBuilder::create("Stick:Test", "Stick", "", "I:Test").to_prefab());
    // A second prefab object with the same identifier: stacks compare by identifier, not handle.
    auto plank_again =
        std::make_shared<const ItemPrefab>(ItemBuilder::create("Plank:Test", "Other name", "", "X:Test").to_prefab());
    MetaDataContainer m1, m2;
    m1.set("k", MetaData::u64(1));
    m2.set("k", MetaData::u64(2));
    struct Case {
        const char* name;
        ItemStack a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same item, quantity and metadata", {plank, 3, m1}, {plank, 3, m1}, true},
        {"same identifier through another prefab", {plank, 3, m1}, {plank_again, 3, m1}, true},
        {"metadata differs in one value", {plank, 3, m1}, {plank, 3, m2}, false},
        {"quantity differs", {plank, 3, m1}, {plank, 4, m1}, false},
        {"item differs", {plank, 3, m1}, {other, 3, m1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash());
            EXPECT_EQ(std::hash<ItemStack>{}(c.a), std::hash<ItemStack>{}(c.b));
        } else {
            EXPECT_NE(c.a.hash(), c.b.hash());
        }
    }
    // cases[0].a and cases[1].b are equal, so the set keeps one of them plus the m2 stack, which
    // makes 2 entries.
    std::unordered_set<ItemStack> set{cases[0].a, cases[1].b, cases[2].b};
    EXPECT_EQ(set.size(), 2u);
}

TEST_F(ItemTest, CloneSharesTheItemAndCopiesTheRest) {
    ItemStack original{plank, 10, {}};
    original.metadata.set("n", MetaData::i64(1));
    ItemStack copy = original.clone();
    // The prefab handle is shared, not duplicated.
    EXPECT_EQ(copy.item.get(), original.item.get());
    EXPECT_EQ(copy, original);
    // Changing the copy's quantity and metadata must leave the original's values as they were.
    copy.quantity = 2;
    copy.metadata.set("n", MetaData::i64(99));
    EXPECT_EQ(original.quantity, 10u);
    EXPECT_EQ(*original.metadata.get_as<std::int64_t>("n"), 1);
}

}  // namespace
