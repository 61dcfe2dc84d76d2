/*
 * Tests the binary save and load of MetaData values and MetaDataContainer maps. It checks exact
 * byte layouts for each kind, reading of the "v1"/"v2" forms and of malformed or hostile input,
 * limits on slot counts and nesting depth, and how writers cut and report what the format cannot
 * hold. It also checks equality, hashing and copy-on-write sharing between container copies. The
 * fixture registers two item prefabs in its own Assets so that slots naming them resolve on load.
 * A derived fixture adds builders for nested containers and a round trip through the long map, the
 * short map and a stack's metadata inside an inventory value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "support/record_bytes.hpp"
#include "assets/item.hpp"
#include "assets/meta_data.hpp"

using namespace kest;
namespace bh = kest::bytehelper;

namespace {

using namespace kest::test;

// Saves into a fresh in-memory writer and returns the bytes. A false return from save is recorded
// as a test failure, but the bytes written are still returned, so layout checks see them as well.
Bytes save_bytes(const MetaData& m) {
    ByteListWriter w;
    EXPECT_TRUE(m.save(w));
    return w.take();
}

// Loads one value with the given version text. When left is given, it receives the bytes the load
// did not consume, which is how tests check that a load takes exactly its own record.
std::optional<MetaData> load_bytes(const Bytes& b, std::string_view version, const Assets& assets,
                                   std::size_t* left = nullptr) {
    ByteCursorReader r(b);
    auto m = MetaData::load(r, version, assets);
    // This runs whether or not the load succeeded, so a failed load still reports where the cursor
    // stopped.
    if (left) *left = r.remaining();
    return m;
}

// Each test gets fresh Assets holding only "Stone:Test" and "Coal:Test", so any other item
// identifier in the data is unknown to the loader.
class MetaDataTest : public ::testing::Test {
protected:
    MetaDataTest() {
        for (const char* id : {"Stone:Test", "Coal:Test"}) {
            // The id serves as both of the first two builder arguments. The prefab is shared and
            // const, so stacks can point at it without owning a copy.
            auto prefab = std::make_shared<const ItemPrefab>(ItemBuilder::create(id, id, "", "Icon:Test").to_prefab());
            // The map is keyed by the prefab's own identifier so that get_item below, and the
            // loader, find it under that name.
            assets.items.emplace(prefab->identifier, prefab);
        }
        // Stacks built in the tests hold the prefab pointers the assets hand out, the same ones a
        // load resolves item names to.
        stone = assets.get_item(ItemIdentifier("Stone:Test"));
        coal = assets.get_item(ItemIdentifier("Coal:Test"));
    }
    // Takes the slots by value and moves them into the inventory value.
    MetaData inventory_of(std::vector<SlotData> slots) { return MetaData::inventory(std::move(slots)); }

    Assets assets;
    std::shared_ptr<const ItemPrefab> stone, coal;
};

// Every kind in the current form: the exact bytes written, and a load that gives the value back
// and consumes exactly those bytes. Every shorter prefix of the bytes must fail to load.
TEST_F(MetaDataTest, ValueLayoutsRoundTripAndEveryTruncationFails) {
    // Gives the inventory case a stack with one tagged entry, so the stack's own metadata map
    // appears inside the slot's bytes.
    MetaDataContainer stack_meta;
    stack_meta.set("k", MetaData::tag());
    struct Case {
        const char* name;
        MetaData value;
        Bytes bytes;
    };
    // Each case pairs a value with the exact bytes expected from save. One case is spelled out as
    // raw bytes instead of through the helpers.
    const Case cases[] = {
        {"tag", MetaData::tag(), S("TAG")},
        {"bool", MetaData::boolean(true), cat({S("BOOL"), B({1})})},
        {"string", MetaData::string("hé"), cat({S("STR"), S("hé")})},
        {"f64", MetaData::f64(1.0), cat({S("F64"), U64(0x3FF0000000000000ULL)})},
        {"i64", MetaData::i64(-2), cat({S("I64"), U64(0xFFFFFFFFFFFFFFFEULL)})},
        {"u64 (example)", MetaData::u64(5),
         B({0x03, 0x55, 0x36, 0x34, 0x05, 0, 0, 0, 0, 0, 0, 0})},
        {"location", MetaData::location({1, -1, 2}), cat({S("LOC"), U64(1), U64(~0ULL), U64(2)})},
        {"construct", MetaData::construct(ConstructIdentifier("Hut:Test")), cat({S("CONSTRUCT"), S("Hut:Test")})},
        {"recipe", MetaData::recipe(RecipeIdentifier("Bread:Test")), cat({S("RECIPE"), S("Bread:Test")})},
        {"sound", MetaData::sound(SoundIdentifier("Ding:Test")), cat({S("SOUND"), S("Ding:Test")})},
        {"empty inventory", inventory_of({}), cat({S("INV"), U64(0)})},
        {"inventory",
         inventory_of({std::nullopt, ItemStack{stone, 300, stack_meta}}),
         cat({S("INV"), U64(2), B({0}), B({1}), S("Stone:Test"), B({0xAC, 0x02}), B({1}), S("k"), S("TAG")})},
        {"slot ref", MetaData::slot_ref({1, -1, true}), cat({S("SLOT"), U64(1), U64(~0ULL), B({1})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_bytes(c.value), c.bytes);
        // Starts at a nonzero value so the zero check below cannot pass without load_bytes writing
        // it.
        std::size_t left = 99;
        auto back = load_bytes(c.bytes, "v3", assets, &left);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.value);
        // Checks the kind separately from equality, so a value of the right contents but another
        // kind still fails.
        EXPECT_EQ(back->kind(), c.value.kind());
        EXPECT_EQ(left, 0u);
        // Tries every proper prefix, from empty up to one byte short. The loop stops below size,
        // so the full record is not retried here.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // The cast is needed because iterator arithmetic takes a signed difference.
            Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(load_bytes(cut, "v3", assets)) << "prefix of " << n << " bytes";
        }
    }
}

// Reading quirks of the stored forms, current and old.
TEST_F(MetaDataTest, LoadCases) {
    struct Case {
        const char* name;
        std::string version;
        Bytes bytes;
        std::optional<MetaData> expected;
        // Zero unless a case expects the load to stop before the end of its bytes.
        std::size_t left = 0;
    };
    // Builds an occupied slot of stone with quantity q and no metadata.
    const auto stone_stack = [&](std::uint32_t q) { return SlotData(ItemStack{stone, q, {}}); };
    // In these cases, a bool or slot-flag byte other than 1 reads as false. A known tag name with
    // an extra letter, or in the wrong case, fails. Version texts other than "v1" and "v2",
    // including the empty text, read the current form.
    const Case cases[] = {
        {"bool byte 2 is false", "v3", cat({S("BOOL"), B({2})}), MetaData::boolean(false)},
        {"slot flag 7 is false", "v3", cat({S("SLOT"), U64(3), U64(4), B({7})}), MetaData::slot_ref({3, 4, false})},
        {"slot byte 2 is an empty slot; next byte starts the next slot", "v3",
         cat({S("INV"), U64(2), B({2, 1}), S("Stone:Test"), B({7}), B({0})}),
         inventory_of({std::nullopt, stone_stack(7)})},
        {"known tag plus a letter", "v3", cat({S("TAGS")}), std::nullopt},
        {"unknown tag", "v3", cat({S("tag")}), std::nullopt},
        {"invalid utf-8 text", "v3", cat({S("STR"), B({2, 0xC3, 0x28})}), std::nullopt},
        {"v3 reads trailing data as not its own", "v3", cat({S("TAG"), B({9})}), MetaData::tag(), 1},
        {"v2 tag and text are long strings", "v2", cat({L("STR"), L("abc")}), MetaData::string("abc")},
        {"v1 like v2", "v1", cat({L("CONSTRUCT"), L("Hut:Test")}), MetaData::construct(ConstructIdentifier("Hut:Test"))},
        {"v2 recipe stays short", "v2", cat({L("RECIPE"), S("Bread:Test")}), MetaData::recipe(RecipeIdentifier("Bread:Test"))},
        {"v2 sound stays short", "v2", cat({L("SOUND"), S("Ding:Test")}), MetaData::sound(SoundIdentifier("Ding:Test"))},
        {"v2 short tag fails", "v2", S("TAG"), std::nullopt},
        {"any other version text is the current form", "v4", cat({S("STR"), S("x")}), MetaData::string("x")},
        {"empty version text is the current form", "", cat({S("STR"), S("x")}), MetaData::string("x")},
        {"v2 inventory: a byte after every slot, long stack fields", "v2",
         cat({L("INV"), U64(3), B({1}), L("Stone:Test"), U64((1ULL << 32) + 5), U64(0), B({0xEE}), B({0, 0xEE}), B({7, 0xEE})}),
         inventory_of({stone_stack(5), std::nullopt, std::nullopt})},
        {"v2 inventory missing the byte after the last slot", "v2", cat({L("INV"), U64(1), B({0})}), std::nullopt},
        {"stack that fails to read fails the value", "v3",
         cat({S("INV"), U64(1), B({1}), S("Stone:Test"), B({1}), B({1}), S("k"), S("NOPE")}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t left = 99;
        auto got = load_bytes(c.bytes, c.version, assets, &left);
        // An assertion rather than an expectation, so that *got below is never reached on an empty
        // result.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*got, *c.expected);
            // Only successful loads check the leftover count. The trailing-data case expects
            // exactly one byte left.
            EXPECT_EQ(left, c.left);
        }
    }
}

TEST_F(MetaDataTest, MapLayouts) {
    MetaDataContainer one;
    one.set("a", MetaData::tag());
    ByteListWriter w;
    bh::write_short_metadata(w, one);
    // The exact short-map layout for a single entry "a" holding a tag.
    EXPECT_EQ(w.data(), B({0x01, 0x01, 0x61, 0x03, 0x54, 0x41, 0x47}));

    MetaDataContainer empty;
    ByteListWriter ws, wl;
    bh::write_short_metadata(ws, empty);
    bh::write_metadata(wl, empty);
    // An empty short map is a single count byte, while an empty long map is a full U64 count. Both
    // read back as the empty container.
    EXPECT_EQ(ws.data(), B({0}));
    EXPECT_EQ(wl.data(), U64(0));
    ByteCursorReader rs(ws.data()), rl(wl.data());
    EXPECT_EQ(bh::read_short_metadata(rs, "v3", assets), empty);
    EXPECT_EQ(bh::read_metadata(rl, "v3", assets), empty);

    // Keys go out in byte order, whatever the order they were set in; 0xC3 sorts after ASCII.
    MetaDataContainer m;
    // Keys are set in reverse order so that the sorted output below cannot come from insertion
    // order.
    m.set("é", MetaData::u64(3));
    m.set("b", MetaData::u64(2));
    m.set("a", MetaData::u64(1));
    ByteListWriter wm, wlong;
    bh::write_short_metadata(wm, m);
    bh::write_metadata(wlong, m);
    auto u = [](std::uint64_t v) { return cat({S("U64"), U64(v)}); };
    // The short map has a one-byte count and S keys in byte order a, b, é. Each value carries its
    // kind name and payload.
    EXPECT_EQ(wm.data(), cat({B({3}), S("a"), u(1), S("b"), u(2), S("é"), u(3)}));
    // The long map differs from the short one only in the U64 count and the L keys. The values are
    // written identically.
    EXPECT_EQ(wlong.data(), cat({U64(3), L("a"), u(1), L("b"), u(2), L("é"), u(3)}));
}

TEST_F(MetaDataTest, MapReadCases) {
    auto tag = S("TAG");
    struct Case {
        const char* name;
        bool long_form;
        std::string version;
        Bytes bytes;
        std::optional<std::vector<std::pair<std::string, MetaData>>> expected;
        // Most failing reads are expected to consume the reader's input entirely. Cases that stop
        // early set this to false.
        bool fails_at_end = true;  // a truncated or oversized read leaves the reader at the end
    };
    // A repeated key succeeds with the later value. A short count, a bad key or value, a cut long
    // count, and counts or key lengths far past the data all fail. The "v2" long map reads L-form
    // keys and tags.
    const Case cases[] = {
        {"repeated key keeps the later value", false, "v3",
         cat({B({2}), S("k"), S("I64"), U64(1), S("k"), S("I64"), U64(2)}),
         std::vector<std::pair<std::string, MetaData>>{{"k", MetaData::i64(2)}}},
        {"missing count byte", false, "v3", {}, std::nullopt},
        {"count larger than the entries", false, "v3", cat({B({2}), S("k"), tag}), std::nullopt},
        {"bad value fails the map", false, "v3", cat({B({1}), S("k"), S("TAGS")}), std::nullopt},
        {"bad key fails the map", false, "v3", cat({B({1}), B({1, 0xFF}), tag}), std::nullopt, false},
        {"long count cut short", true, "v3", B({1, 0, 0}), std::nullopt},
        {"huge long count", true, "v3", cat({U64(~0ULL), L("k"), tag}), std::nullopt},
        {"huge key length", true, "v3", cat({U64(1), U64(~0ULL), B({'k'})}), std::nullopt},
        {"old-form long map", true, "v2", cat({U64(1), L("k"), L("TAG")}),
         std::vector<std::pair<std::string, MetaData>>{{"k", MetaData::tag()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteCursorReader r(c.bytes);
        auto got = c.long_form ? bh::read_metadata(r, c.version, assets) : bh::read_short_metadata(r, c.version, assets);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!c.expected) {
            // Where the rest of the input is after a failure depends on the case. "bad key fails
            // the map" opts out, because its reader stops before the tag that follows.
            if (c.fails_at_end) {
                EXPECT_EQ(r.remaining(), 0u);
            }
            continue;
        }
        MetaDataContainer want;
        // Builds the expected container through set, the same path the reader is expected to
        // follow for a repeated key.
        for (const auto& [k, v] : *c.expected) want.set(k, v);
        EXPECT_EQ(*got, want);
    }
}

// Data from a file or a peer cannot make the reader allocate from a count or recurse without end.
TEST_F(MetaDataTest, HostileDataFailsCleanly) {
    // A slot count far beyond the data.
    EXPECT_FALSE(load_bytes(cat({S("INV"), U64(~0ULL), B({0, 0, 0})}), "v3", assets));
    // The "v2" form with a 2^40 slot count and three bytes of data must fail the same way.
    EXPECT_FALSE(load_bytes(cat({L("INV"), U64(1ULL << 40), B({0, 0, 0})}), "v2", assets));
    // Slot counts around the limit, with the data present.
    Bytes at_limit = cat({S("INV"), U64(kMaxInventorySlots)});
    // One zero byte per slot after the count, so every slot is present and reads as empty.
    at_limit.resize(at_limit.size() + kMaxInventorySlots, 0);
    auto ok = load_bytes(at_limit, "v3", assets);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->get_if<Inventory>()->size(), kMaxInventorySlots);
    // The data for every slot is present here too, so this failure comes from the count limit and
    // not from running out of bytes.
    Bytes over = cat({S("INV"), U64(kMaxInventorySlots + 1)});
    over.resize(over.size() + kMaxInventorySlots + 1, 0);
    EXPECT_FALSE(load_bytes(over, "v3", assets));

    // Inventories nested inside stack metadata: 16 levels load, the 17th fails, and a very
    // deep crafted chain fails without exhausting the stack.
    auto nested = [&](int levels) {
        // Each level is an inventory with one stone slot whose metadata holds one entry under "k".
        // That entry's value is the next level, and the chain ends in a tag.
        const Bytes level = cat({S("INV"), U64(1), B({1}), S("Stone:Test"), B({1}), B({1}), S("k")});
        Bytes out;
        for (int i = 0; i < levels; ++i) out.insert(out.end(), level.begin(), level.end());
        const Bytes tag = S("TAG");
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    };
    auto deepest = load_bytes(nested(kMaxMetaDepth), "v3", assets);
    ASSERT_TRUE(deepest);
    // Saving the deepest accepted value reproduces its bytes exactly, so the writer keeps what the
    // reader takes at the limit.
    EXPECT_EQ(save_bytes(*deepest), nested(kMaxMetaDepth));
    EXPECT_FALSE(load_bytes(nested(kMaxMetaDepth + 1), "v3", assets));
    // A hundred thousand levels must fail, with the depth check stopping the reader before the
    // recursion grows with the input.
    EXPECT_FALSE(load_bytes(nested(100000), "v3", assets));

    // The same limit holds through the map readers.
    ByteCursorReader r(cat({B({1}), S("x"), nested(kMaxMetaDepth + 1)}));
    EXPECT_FALSE(bh::read_short_metadata(r, "v3", assets));
}

// The writers keep within what the readers take: whatever they write reads back, every byte of
// it, and is the container written unless they report a cut. Each container is written as a long
// map, a short map and as a stack's metadata inside an inventory value.
class MetaDataRoundTrip : public MetaDataTest {
protected:
    // Under "k", an inventory of one stone whose metadata is the same, `levels` times; `innermost`
    // at the bottom.
    MetaDataContainer nested(int levels, MetaDataContainer innermost) const {
        MetaDataContainer m = std::move(innermost);
        for (int i = 0; i < levels; ++i) {
            MetaDataContainer outer;
            outer.set("k", MetaData::inventory({ItemStack{stone, 1, std::move(m)}}));
            m = std::move(outer);
        }
        return m;
    }
    // How many inventories nest in the container, one inside the other.
    static int nesting(const MetaDataContainer& m) {
        int levels = 0;
        for (const auto& [key, value] : m)
            if (const Inventory* inventory = value.get_if<Inventory>()) {
                levels = std::max(levels, 1);
                for (const SlotData& slot : *inventory)
                    if (slot) levels = std::max(levels, 1 + nesting(slot->metadata));
            }
        return levels;
    }
    static MetaDataContainer tagged() {
        MetaDataContainer m;
        m.set("t", MetaData::tag());
        return m;
    }

    struct Written {
        // The writer's own return is kept so round_trip can check it against whether the report
        // stayed empty.
        bool whole = false;   // the writer reported no cut
        bool read = false;    // the reader gave a value and took every byte
        std::optional<MetaDataContainer> back;
        std::string cuts;
    };
    enum class Form { Long, Short, InStack };
    // The report is opened before writing, so the cuts the writer makes are collected in it. The
    // writer returning true must coincide with the report being empty.
    Written round_trip(const MetaDataContainer& m, Form form) const {
        Written out;
        CutReport report;
        ByteListWriter w;
        if (form == Form::Long) out.whole = bh::write_metadata(w, m);
        else if (form == Form::Short) out.whole = bh::write_short_metadata(w, m);
        else out.whole = MetaData::inventory({ItemStack{stone, 1, m}}).save(w);
        EXPECT_EQ(out.whole, report.empty()) << report.summary();
        out.cuts = report.summary();
        ByteCursorReader r(w.data());
        if (form == Form::Long) out.back = bh::read_metadata(r, "v3", assets);
        else if (form == Form::Short) out.back = bh::read_short_metadata(r, "v3", assets);
        else if (auto value = MetaData::load(r, "v3", assets); value && value->get_if<Inventory>())
            out.back = (*value->get_if<Inventory>())[0]->metadata;
        // A value that leaves bytes unread counts as not read back.
        out.read = out.back && r.remaining() == 0;
        return out;
    }
    // Every form must read back in full. Equality with m is required only when the writer reported
    // no cut, since a cut container differs by design.
    void expect_reads_back(const MetaDataContainer& m, const std::string& what) const {
        for (const Form form : {Form::Long, Form::Short, Form::InStack}) {
            SCOPED_TRACE(what + (form == Form::Long ? " (long map)" : form == Form::Short ? " (short map)" : " (in a stack)"));
            const Written w = round_trip(m, form);
            EXPECT_TRUE(w.read) << w.cuts;
            if (w.whole && w.back) {
                EXPECT_EQ(*w.back, m);
            }
        }
    }
};

// kMaxMetaDepth is 16 here, matching the text in the expected report.
TEST_F(MetaDataRoundTrip, InventoriesNestedPastTheReadersDepthAreCutAndReported) {
    // 16 levels are stored whole; the 17th inventory is left out of the map that held it, and the
    // rest reads back.
    const Written at_limit = round_trip(nested(kMaxMetaDepth, tagged()), Form::Long);
    EXPECT_TRUE(at_limit.whole);
    ASSERT_TRUE(at_limit.read);
    EXPECT_EQ(*at_limit.back, nested(kMaxMetaDepth, tagged()));
    for (const int levels : {kMaxMetaDepth + 1, kMaxMetaDepth + 4, 40}) {
        SCOPED_TRACE(levels);
        const Written past = round_trip(nested(levels, tagged()), Form::Long);
        EXPECT_FALSE(past.whole);
        EXPECT_EQ(past.cuts, "inventories nested more than 16 deep, under 'k'");
        ASSERT_TRUE(past.read);
        // The inventory under "k" at level 17 is dropped, so the innermost kept map is empty. The
        // tag below it is lost as well.
        EXPECT_EQ(*past.back, nested(kMaxMetaDepth, {}));
    }
    // Inside a stack the stack's own inventory is the first level.
    const Written in_stack = round_trip(nested(kMaxMetaDepth, tagged()), Form::InStack);
    EXPECT_FALSE(in_stack.whole);
    ASSERT_TRUE(in_stack.read);
    EXPECT_EQ(*in_stack.back, nested(kMaxMetaDepth - 1, {}));

    // Only the entries too deep go: a tag beside the deepest inventory stays.
    MetaDataContainer beside = nested(1, tagged());
    beside.set("a", MetaData::tag());
    const Written cut = round_trip(nested(kMaxMetaDepth, beside), Form::Short);
    ASSERT_TRUE(cut.read);
    MetaDataContainer kept;
    kept.set("a", MetaData::tag());
    EXPECT_EQ(*cut.back, nested(kMaxMetaDepth, kept));
}

TEST_F(MetaDataRoundTrip, WhatTheFormatCannotHoldIsCutSoThatTheRestReadsBack) {
    MetaDataContainer many;
    for (int i = 0; i < 300; ++i) many.set("k" + std::to_string(1000 + i), MetaData::tag());
    MetaDataContainer long_texts;
    long_texts.set(std::string(300, 'k'), MetaData::string(std::string(300, 'x')));
    // Both 300-byte keys become the same 255 bytes when cut for a short map, so the cut must not
    // produce a map that fails to read.
    long_texts.set(std::string(300, 'k') + "2", MetaData::tag());  // the same key once cut
    MetaDataContainer big_stack;
    // The stack both exceeds the stored quantity and carries 300 metadata entries, so two kinds of
    // cut happen inside one slot.
    big_stack.set("inv", MetaData::inventory({ItemStack{stone, kMaxStoredQuantity + 1, many}}));
    MetaDataContainer branches;  // one branch within the depth, one past it
    // "deep" exceeds the depth only by the inventory around it, while "flat" stays shallow and
    // includes an empty slot.
    branches.set("deep", MetaData::inventory({ItemStack{stone, 1, nested(kMaxMetaDepth, tagged())}}));
    branches.set("flat", MetaData::inventory({ItemStack{coal, 2, tagged()}, std::nullopt}));
    const std::pair<const char*, MetaDataContainer> cases[] = {
        {"300 entries", many},
        {"texts and keys past 255 bytes", long_texts},
        {"a quantity past the record", big_stack},
        {"two branches of different depths", branches},
        {"all of them, nested", nested(3, [&] {
             MetaDataContainer m = branches;
             m.set("many", MetaData::inventory({ItemStack{coal, 1, many}}));
             m.set("texts", MetaData::inventory({ItemStack{coal, 1, long_texts}}));
             return m;
         }())},
    };
    for (const auto& [what, m] : cases) expect_reads_back(m, what);
}

// Containers grown by the operations that share and copy entries (set, copy, nest a copy of one
// container, often itself, in a stack of another, change through get and entries, remove), written
// after every step. Nesting comes often enough to pass the readers' depth.
TEST_F(MetaDataRoundTrip, ContainersMadeByCopyOnWriteOperationsReadBack) {
    // A fixed seed makes every run take the same 400 steps, so a failing step number reproduces.
    std::mt19937 rng(49);
    // Returns an index from 0 to n - 1.
    auto pick = [&](int n) { return static_cast<std::size_t>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    // Inventories go under one key; the others take the rest, so that nesting is seldom undone.
    const std::string nested_key = "State:Inventory";
    // The two long keys exceed 255 bytes and collide once cut, so short maps built here also
    // exercise key cutting.
    const std::string keys[] = {"a", "b", std::string(260, 'k'), std::string(260, 'k') + "x"};
    std::vector<MetaDataContainer> pool(3);
    // Measures the long-map size of a container, with a report held open while writing.
    auto written_size = [](const MetaDataContainer& m) {
        ByteListWriter w;
        CutReport quiet;
        bh::write_metadata(w, m);
        return w.data().size();
    };
    int deepest = 0;
    for (int step = 0; step < 400; ++step) {
        MetaDataContainer& m = pool[pick(3)];
        const std::string& key = keys[pick(4)];
        switch (pick(10)) {
            case 0: case 1: case 2: case 3: {  // nest a copy of a container (this one too) in a stack
                const MetaDataContainer& inner = pool[pick(3)];
                // Skips nesting once the inner container's long form passes 20000 bytes. Since a
                // container can nest copies of itself, its size can otherwise double at each step.
                if (written_size(inner) > 20000) break;
                // The quantity ranges over 0 to 2, so zero-quantity stacks are written and read
                // too.
                m.set(nested_key, MetaData::inventory({ItemStack{stone, static_cast<std::uint32_t>(pick(3)), inner},
                                                       std::nullopt}));
                break;
            }
            case 4: m.set(key, MetaData::string(std::string(pick(40), 's'))); break;
            case 5: m.set(key, MetaData::u64(static_cast<std::uint64_t>(step))); break;
            // The copy may land on m's own slot in the pool.
            case 6: pool[pick(3)] = m; break;
            case 7: {  // through a pointer into the entries; the copy is taken first, so that its
                       // entries are not the ones being changed
                MetaDataContainer inner = pool[pick(3)];
                if (MetaData* v = m.get(nested_key); v && v->get_if<Inventory>() && !v->get_if<Inventory>()->empty()) {
                    if (SlotData& slot = v->get_if<Inventory>()->front()) slot->metadata = std::move(inner);
                }
                break;
            }
            case 8: m.remove(key); break;
            case 9:
                // Writes through entries() directly, adding up to 19 tags named n0 upward.
                for (std::size_t i = 0, n = pick(20); i < n; ++i) m.entries()["n" + std::to_string(i)] = MetaData::tag();
                break;
        }
        deepest = std::max(deepest, nesting(m));
        expect_reads_back(m, "step " + std::to_string(step));
        // Stops at the first failing step instead of repeating failures for the rest of the
        // sequence.
        if (HasFailure()) return;
    }
    // Guards the test itself: the random steps must have nested past the readers' depth at least
    // once, or the cutting paths went untested.
    EXPECT_GT(deepest, kMaxMetaDepth) << "the steps never nested past what the readers take";
}

TEST_F(MetaDataTest, UnknownItemEmptiesOnlyItsSlot) {
    // The middle slot names an item absent from the fixture's assets. The slots on either side are
    // known items.
    Bytes data = cat({S("INV"), U64(3), B({1}), S("Stone:Test"), B({2, 0}), B({1}), S("Missing:Test"), B({5, 0}), B({1}),
                      S("Coal:Test"), B({3, 0})});
    testing::internal::CaptureStdout();
    auto got = load_bytes(data, "v3", assets);
    // Flushes before reading the capture so any buffered message is included.
    std::cout << std::flush;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find item 'Missing:Test'. Replacing with nothing...\n");
    ASSERT_TRUE(got);
    // The unknown item's slot reads as empty, while its neighbours keep their items and
    // quantities.
    EXPECT_EQ(*got, inventory_of({ItemStack{stone, 2, {}}, std::nullopt, ItemStack{coal, 3, {}}}));
}

TEST_F(MetaDataTest, EqualityAndHashing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A negated signaling NaN differs in its sign and other bits from the quiet NaN, yet must
    // compare and hash equal to it.
    const double other_nan = -std::numeric_limits<double>::signaling_NaN();
    auto container = [](std::initializer_list<std::pair<const char*, MetaData>> entries) {
        MetaDataContainer m;
        for (const auto& [k, v] : entries) m.set(k, v);
        return m;
    };
    struct Case {
        const char* name;
        MetaDataContainer a, b;
        bool equal;
    };
    // Equal cases cover NaN against NaN, signed zeros, insertion order and identifiers built from
    // different strings. Unequal cases change one kind, key, entry, number, slot or flag.
    const Case cases[] = {
        {"nan equals nan", container({{"x", MetaData::f64(nan)}}), container({{"x", MetaData::f64(other_nan)}}), true},
        {"0.0 equals -0.0", container({{"x", MetaData::f64(0.0)}}), container({{"x", MetaData::f64(-0.0)}}), true},
        {"insertion order does not matter", container({{"b", MetaData::tag()}, {"a", MetaData::u64(1)}}),
         container({{"a", MetaData::u64(1)}, {"b", MetaData::tag()}}), true},
        {"identifiers compare by hash", container({{"c", MetaData::construct(ConstructIdentifier("Hut:Test"))}}),
         container({{"c", MetaData::construct(ConstructIdentifier(std::string("Hut:") + "Test"))}}), true},
        {"same number, different kind", container({{"x", MetaData::i64(5)}}), container({{"x", MetaData::u64(5)}}), false},
        {"different key", container({{"x", MetaData::tag()}}), container({{"y", MetaData::tag()}}), false},
        {"extra entry", container({{"x", MetaData::tag()}}), container({{"x", MetaData::tag()}, {"y", MetaData::tag()}}),
         false},
        {"1.0 vs 2.0", container({{"x", MetaData::f64(1.0)}}), container({{"x", MetaData::f64(2.0)}}), false},
        {"slot count differs", container({{"i", MetaData::inventory({std::nullopt})}}),
         container({{"i", MetaData::inventory({std::nullopt, std::nullopt})}}), false},
        {"empty vs occupied slot", container({{"i", MetaData::inventory({std::nullopt})}}),
         container({{"i", MetaData::inventory({ItemStack{stone, 1, {}}})}}), false},
        {"stack metadata differs", container({{"i", MetaData::inventory({ItemStack{stone, 1, container({{"q", MetaData::i64(1)}})}})}}),
         container({{"i", MetaData::inventory({ItemStack{stone, 1, container({{"q", MetaData::i64(2)}})}})}}), false},
        {"equal stacks", container({{"i", MetaData::inventory({ItemStack{stone, 1, container({{"q", MetaData::i64(1)}})}})}}),
         container({{"i", MetaData::inventory({ItemStack{stone, 1, container({{"q", MetaData::i64(1)}})}})}}), true},
        {"slot refs differ in the flag", container({{"s", MetaData::slot_ref({0, 1, true})}}),
         container({{"s", MetaData::slot_ref({0, 1, false})}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash());
        } else {
            // Different hashes are required only for the unequal cases listed here.
            EXPECT_NE(c.a.hash(), c.b.hash());
        }
        // std::hash of a container must give the same value as its hash member.
        EXPECT_EQ(std::hash<MetaDataContainer>{}(c.a), c.a.hash());
    }
}

TEST_F(MetaDataTest, CopiesAreDeepButShareItems) {
    MetaDataContainer inner;
    inner.set("n", MetaData::i64(1));
    MetaDataContainer original;
    original.set("inv", MetaData::inventory({ItemStack{stone, 4, inner}}));
    original.set("s", MetaData::string("text"));

    MetaDataContainer copy = original;
    // data() points at the first slot, and the double dereference gives the stack inside it,
    // reached through the copy.
    ItemStack& stack = **copy.get("inv")->get_if<Inventory>()->data();
    stack.quantity = 9;
    stack.metadata.set("n", MetaData::i64(2));
    copy.set("s", MetaData::string("changed"));

    const ItemStack& kept = **original.get_as<Inventory>("inv")->data();
    EXPECT_EQ(kept.quantity, 4u);
    EXPECT_EQ(*kept.metadata.get_as<std::int64_t>("n"), 1);
    EXPECT_EQ(*original.get_as<std::string>("s"), "text");
    // The deep copy still points both stacks at the same item prefab.
    EXPECT_EQ(stack.item.get(), kept.item.get());
    EXPECT_NE(copy, original);
}

// Copies share their entries until one of them changes: every changing accessor, on either side,
// leaves the other as it was.
TEST_F(MetaDataTest, ACopyAndItsOriginalChangeApart) {
    // Each entry is one accessor that can change a container: set on an existing key, set on a new
    // key, remove, clear, a write through get, and a write through entries.
    const std::vector<std::pair<const char*, std::function<void(MetaDataContainer&)>>> changes = {
        {"set", [](MetaDataContainer& m) { m.set("s", MetaData::string("changed")); }},
        {"add", [](MetaDataContainer& m) { m.set("new", MetaData::tag()); }},
        {"remove", [](MetaDataContainer& m) { m.remove("s"); }},
        {"clear", [](MetaDataContainer& m) { m.clear(); }},
        {"get", [](MetaDataContainer& m) { *m.get("s") = MetaData::string("changed"); }},
        {"entries", [](MetaDataContainer& m) { m.entries().erase("s"); }},
    };
    MetaDataContainer base;
    base.set("s", MetaData::string("text"));
    base.set("n", MetaData::i64(1));
    for (const auto& [name, change] : changes) {
        // Each change is applied once to the copy and once to the original, so sharing must break
        // from either side.
        for (const bool change_copy : {true, false}) {
            MetaDataContainer original = base;
            MetaDataContainer copy = original;
            change(change_copy ? copy : original);
            const MetaDataContainer& kept = change_copy ? original : copy;
            EXPECT_EQ(kept, base) << name;
            EXPECT_EQ(*kept.get_as<std::string>("s"), "text") << name;
            // The changed side must now differ, so a change that left both untouched would also
            // fail.
            EXPECT_NE(copy, original) << name;
        }
    }
    // Removing what is not there, or looking it up for changing, changes nothing.
    MetaDataContainer copy = base;
    EXPECT_FALSE(copy.remove("missing"));
    EXPECT_EQ(copy.get("missing"), nullptr);
    EXPECT_EQ(copy, base);
    EXPECT_TRUE(MetaDataContainer().empty());
    EXPECT_EQ(MetaDataContainer(), MetaDataContainer());
    // Writing an equal value is skipped, and the entries stay shared; a zero of the other sign is
    // written.
    MetaDataContainer same = base;
    same.set("s", MetaData::string("text"));
    // Setting a value equal to the stored one leaves the entries at the same address as base's, so
    // no copy was made.
    EXPECT_EQ(&std::as_const(same).entries(), &std::as_const(base).entries());
    MetaDataContainer zero;
    zero.set("f", MetaData::f64(0.0));
    MetaDataContainer negative = zero;
    // Although -0.0 compares equal to 0.0 in a container, this set still writes it, as the sign
    // check shows. The shared original keeps its positive zero.
    negative.set("f", MetaData::f64(-0.0));
    EXPECT_TRUE(std::signbit(*negative.get_as<double>("f")));
    EXPECT_FALSE(std::signbit(*zero.get_as<double>("f")));
}

// All writer kinds give the same bytes; both reader kinds read them back.
TEST_F(MetaDataTest, WriterAndReaderKindsAgree) {
    MetaDataContainer m;
    m.set("inv", MetaData::inventory({ItemStack{stone, 3, {}}, std::nullopt}));
    m.set("loc", MetaData::location({-5, 6, 7}));
    m.set("txt", MetaData::string("hello"));

    ByteListWriter list;
    ByteCursorWriter cursor;
    // The process id in the name keeps concurrent test processes from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("kest_meta_" + std::to_string(::getpid()) + ".bin");
    {
        FileWriter file(path);
        ASSERT_TRUE(file.is_open());
        EXPECT_TRUE(bh::write_metadata(file, m));
        EXPECT_TRUE(bh::write_short_metadata(file, m));
        EXPECT_TRUE(file.flush_and_sync());
    }
    bh::write_metadata(list, m);
    bh::write_short_metadata(list, m);
    bh::write_metadata(cursor, m);
    bh::write_short_metadata(cursor, m);
    // The list and cursor writers received the same writes in the same order, so their bytes must
    // match.
    EXPECT_EQ(list.data(), cursor.data());

    FileReader file(path);
    ASSERT_TRUE(file.is_open());
    // The file holds exactly as many bytes as the list writer, one long map followed by one short
    // map.
    EXPECT_EQ(file.remaining(), list.data().size());
    // The long map is read first and then the short map, in the order they were written, ending
    // with nothing left.
    EXPECT_EQ(bh::read_metadata(file, "v3", assets), m);
    EXPECT_EQ(bh::read_short_metadata(file, "v3", assets), m);
    EXPECT_EQ(file.remaining(), 0u);
    std::filesystem::remove(path);
}

// What the format cannot hold is cut so that the record still reads back, and every cut is
// reported: the writer gives false and the open report names it.
TEST_F(MetaDataTest, WritersStayWithinTheFormatAndReportCuts) {
    {
        MetaDataContainer m;
        m.set("note", MetaData::string(std::string(300, 'x')));
        m.set(std::string(300, 'k'), MetaData::tag());
        m.set("ok", MetaData::string(std::string(255, 'y')));
        CutReport report;
        ByteListWriter w;
        EXPECT_FALSE(bh::write_short_metadata(w, m));
        // Two cuts are expected, the 300-byte text value and the 300-byte key. "ok" is exactly 255
        // bytes and fits.
        EXPECT_EQ(report.count(), 2u);
        EXPECT_NE(report.summary().find("a text of 300 bytes, at most 255 fit: 'xxxx"), std::string::npos) << report.summary();
        EXPECT_NE(report.summary().find("a text of 300 bytes, at most 255 fit: 'kkkk"), std::string::npos) << report.summary();
        ByteCursorReader r(w.data());
        auto back = bh::read_short_metadata(r, "v3", assets);
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->get("ok"));
        EXPECT_EQ(*back->get("ok"), MetaData::string(std::string(255, 'y')));
        // The long map keeps long keys, but a text value is a short string in every map.
        CutReport long_report;
        ByteListWriter wl;
        EXPECT_TRUE(bh::write_metadata(wl, MetaDataContainer{}));
        bh::write_metadata(wl, m);
        EXPECT_EQ(long_report.count(), 1u);
    }

    MetaDataContainer many;
    for (int i = 0; i < 300; ++i) many.set("k" + std::to_string(1000 + i), MetaData::tag());
    CutReport report;
    ByteListWriter w;
    EXPECT_FALSE(bh::write_short_metadata(w, many));
    EXPECT_EQ(report.summary(), "a metadata map of 300 entries, at most 255 fit, keys from 'k1000'");
    ByteCursorReader r(w.data());
    auto back = bh::read_short_metadata(r, "v3", assets);
    ASSERT_TRUE(back);
    // Only the first 255 keys in byte order are kept, k1000 through k1254.
    EXPECT_EQ(back->size(), 255u);
    EXPECT_TRUE(back->contains("k1000"));
    EXPECT_FALSE(back->contains("k1255"));
    // The cut map still consumes every byte written, so no trailing entries are left unread.
    EXPECT_EQ(r.remaining(), 0u);

    // The long map holds them all.
    ByteListWriter wl;
    EXPECT_TRUE(bh::write_metadata(wl, many));
    ByteCursorReader rl(wl.data());
    EXPECT_EQ(bh::read_metadata(rl, "v3", assets), many);

    // A quantity beyond the record varint is stored as the largest it holds, not wrapped to 0,
    // and reported.
    auto inv = MetaData::inventory({ItemStack{stone, 1u << 28, {}}});
    CutReport quantity_report;
    ByteListWriter inv_writer;
    EXPECT_FALSE(inv.save(inv_writer));
    const Bytes inv_bytes = inv_writer.data();
    EXPECT_EQ(quantity_report.count(), 1u);
    EXPECT_NE(quantity_report.summary().find("a quantity of 268435456"), std::string::npos) << quantity_report.summary();
    auto loaded = load_bytes(inv_bytes, "v3", assets);
    ASSERT_TRUE(loaded);
    // The loaded quantity is kMaxStoredQuantity, the largest value the field holds.
    EXPECT_EQ((*loaded->get_if<Inventory>())[0]->quantity, kMaxStoredQuantity);
}

}  // namespace
