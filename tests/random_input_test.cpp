// Random and mutated inputs for every decoder that reads bytes from outside the program (files,
// peers): none may crash, overrun or allocate from a size it merely read, and whatever decodes
// must encode and decode again to the same thing. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "action_target.hpp"
#include "assets/item.hpp"
#include "assets/meta_data.hpp"
#include "assets/setting.hpp"
#include "assets/voxel_texture.hpp"
#include "partial_world.hpp"
#include "support/test_world.hpp"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte-for-byte copies between text and bytes, with no change of encoding.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Mutations of valid inputs (flipped, cut, inserted, repeated and spliced bytes, bytes that often
// mean something: 0, 0xFF, 0x80, a length), and now and then plain random bytes.
class Mutator {
public:
    // Each test passes its own fixed seed, so the input sequence repeats. seeds must not be empty:
    // next and splicing take a modulo of its size.
    Mutator(std::uint64_t seed, std::vector<Bytes> seeds) : rng_(seed), seeds_(std::move(seeds)) {}

    // Copies a random seed and applies 1 to 3 mutations to the copy, so every input stays close to
    // something that decodes.
    Bytes next() {
        Bytes b = seeds_[rng_() % seeds_.size()];
        const int steps = 1 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < steps; ++i) mutate(b);
        return b;
    }

private:
    // A random position in b, or 0 when b is empty, which is the only valid position for resize or
    // insert there.
    std::size_t at(const Bytes& b) { return b.empty() ? 0 : rng_() % b.size(); }

    void mutate(Bytes& b) {
        static constexpr std::uint8_t kSpecial[] = {0x00, 0xFF, 0x80, 0x7F, 0x01, 0xFE, 0x20, 0xC0};
        // Eight outcomes: flip a bit, write a special byte, truncate, insert, erase, repeat a
        // slice, splice, and, as the default, replace everything with random bytes.
        switch (rng_() % 8) {
            case 0:
                if (!b.empty()) b[at(b)] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
                break;
            case 1:
                if (!b.empty()) b[at(b)] = kSpecial[rng_() % std::size(kSpecial)];
                break;
            // Truncates at a random point; an empty b stays empty because at gives 0.
            case 2: b.resize(at(b)); break;
            case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b)), static_cast<std::uint8_t>(rng_())); break;
            case 4:
                if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at(b)));
                break;
            case 5: {  // repeat a slice
                if (b.empty()) break;
                // n is capped at the bytes left after from, so the slice never runs past the end:
                // from 10 in a 12-byte input gives at most 2.
                const std::size_t from = at(b), n = std::min<std::size_t>(1 + rng_() % 16, b.size() - from);
                Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
                // The position is drawn again, so the copy can land before or after its source.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b)), slice.begin(), slice.end());
                break;
            }
            case 6: {  // splice with another seed
                const Bytes& other = seeds_[rng_() % seeds_.size()];
                // Keeps a random prefix of b and appends a random suffix of a seed, which may be
                // b's own seed.
                b.resize(at(b));
                b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(at(other)), other.end());
                break;
            }
            default:
                // Lengths 0 to 47, so empty input is tried as well.
                b.resize(rng_() % 48);
                for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        }
    }

    std::mt19937_64 rng_;
    std::vector<Bytes> seeds_;
};

// Feeds `decode` (bytes -> optional value) `rounds` inputs. A value that decodes is encoded,
// decoded and encoded again: the two encodings must be equal. Gives how many inputs decoded.
template <typename Decode, typename Encode>
int check_decoder(Mutator& inputs, int rounds, Decode decode, Encode encode) {
    // Encodings are compared instead of values, so no type needs operator==. The first encoding
    // may differ from the input, but it must decode and encode to itself.
    int decoded = 0;
    for (int round = 0; round < rounds; ++round) {
        const Bytes input = inputs.next();
        auto value = decode(input);
        // Rejection is an accepted outcome; only values that decode are checked further.
        if (!value) continue;
        ++decoded;
        const Bytes first = encode(*value);
        auto again = decode(first);
        EXPECT_TRUE(again) << "round " << round << ": an encoded value does not decode";
        if (!again) continue;
        EXPECT_EQ(encode(*again), first) << "round " << round;
    }
    return decoded;
}

template <typename T, typename Save>
Bytes record_bytes(const T& value, Save save) {
    // Writes one value with the given saver into a fresh writer and returns its bytes.
    ByteListWriter w;
    save(w, value);
    return w.take();
}

class RandomInput : public ::testing::Test {
protected:
    RandomInput() {
        // Registers Stone and Coal so that item ids in the seeds resolve on load; stone is kept
        // for building stacks.
        for (const char* id : {"Stone:Test", "Coal:Test"}) {
            auto prefab = std::make_shared<const ItemPrefab>(ItemBuilder::create(id, id, "", "Icon:Test").to_prefab());
            content.assets.items.emplace(prefab->identifier, prefab);
        }
        stone = content.assets.get_item(ItemIdentifier("Stone:Test"));
    }
    // stdout is captured here and discarded in TearDown, which keeps loader messages out of the
    // test output.
    void SetUp() override { ::testing::internal::CaptureStdout(); }  // loaders report what they skip
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }

    // One value of every kind, an inventory with a stack that carries metadata of its own.
    MetaDataContainer every_kind() const {
        MetaDataContainer inner;
        // The nested container gives the inventory stack metadata of its own, so decoding
        // recurses.
        inner.set("Worn", MetaData::f64(0.5));
        MetaDataContainer m;
        m.set("a", MetaData::tag());
        m.set("b", MetaData::boolean(true));
        // A string with multi-byte sequences, plus -0.0, ~0ULL and a negative location, puts sign
        // and full-width values into the seed.
        m.set("c", MetaData::string("h\xC3\xA9llo"));
        m.set("d", MetaData::f64(-0.0));
        m.set("e", MetaData::i64(-7));
        m.set("f", MetaData::u64(~0ULL));
        m.set("g", MetaData::location({1, -2, 3}));
        m.set("h", MetaData::construct(ConstructIdentifier("Hut:Test")));
        m.set("i", MetaData::recipe(RecipeIdentifier("Bread:Test")));
        m.set("j", MetaData::sound(SoundIdentifier("Ding:Test")));
        // One empty slot and one stack of 300, so both slot forms are encoded.
        m.set("k", MetaData::inventory({std::nullopt, ItemStack{stone, 300, inner}}));
        m.set("l", MetaData::slot_ref({1, -1, true}));
        return m;
    }

    test::WorldContent content;
    std::shared_ptr<const ItemPrefab> stone;
};

std::optional<MetaDataContainer> read_short_map(const Bytes& b, const Assets& assets) {
    ByteCursorReader r(b);
    // Always reads in the v3 format.
    return bytehelper::read_short_metadata(r, "v3", assets);
}

TEST_F(RandomInput, MetadataMaps) {
    const MetaDataContainer m = every_kind();
    const auto write_short = [](ByteListWriter& w, const MetaDataContainer& c) { bytehelper::write_short_metadata(w, c); };
    const auto write_long = [](ByteListWriter& w, const MetaDataContainer& c) { bytehelper::write_metadata(w, c); };
    // Seeds are the full map and the empty map, both in short form.
    Mutator inputs(101, {record_bytes(m, write_short), record_bytes(MetaDataContainer{}, write_short)});
    const int decoded = check_decoder(
        inputs, 3000, [&](const Bytes& b) { return read_short_map(b, content.assets); },
        [&](const MetaDataContainer& c) { return record_bytes(c, write_short); });
    EXPECT_GT(decoded, 0);

    // The long map and the old form: no crash, and what they read writes as a current map.
    Mutator old_inputs(102, {record_bytes(m, write_long), [&] {
                                 ByteListWriter w;
                                 test::save_metadata_old_form(w, m);
                                 return w.take();
                             }()});
    for (int round = 0; round < 2000; ++round) {
        const Bytes input = old_inputs.next();
        for (std::string_view version : {"v2", "v3"}) {
            ByteCursorReader r(input);
            if (auto read = bytehelper::read_metadata(r, version, content.assets)) {
                ByteListWriter w;
                bytehelper::write_metadata(w, *read);
                ByteCursorReader back(w.take());
                EXPECT_TRUE(bytehelper::read_metadata(back, "v3", content.assets)) << "round " << round;
            }
        }
    }
}

TEST_F(RandomInput, ItemStacks) {
    // One seed is a 16383-count Stone stack with full metadata, the other a single Coal with none.
    const WeakItemStack stack{ItemIdentifier("Stone:Test"), 16383, every_kind()};
    const auto save = [](ByteListWriter& w, const WeakItemStack& s) { s.save(w); };
    Mutator inputs(201, {record_bytes(stack, save), record_bytes(WeakItemStack{ItemIdentifier("Coal:Test"), 1, {}}, save)});
    const int decoded = check_decoder(
        inputs, 3000,
        [&](const Bytes& b) {
            ByteCursorReader r(b);
            return WeakItemStack::load(r, "v3", content.assets);
        },
        [&](const WeakItemStack& s) { return record_bytes(s, save); });
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, ChunkRecords) {
    // A filled chunk at a nonzero location and an all-air chunk at the default one.
    Chunk varied(ChunkLocation{1, -2, 3}, content.air_variant());
    test::fill_varied(varied, content, 5);
    const auto save = [](ByteListWriter& w, const Chunk& c) { c.save(w); };
    Mutator inputs(301, {record_bytes(varied, save), record_bytes(Chunk(ChunkLocation{}, content.air_variant()), save)});
    const int decoded = check_decoder(
        inputs, 1500,
        [&](const Bytes& b) {
            ByteCursorReader r(b);
            return Chunk::load(r, "v3", content.assets);
        },
        [&](const Chunk& c) { return record_bytes(c, save); });
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, EntityRecords) {
    // Negative and very large coordinates, with velocity, heading and full metadata, give the seed
    // many distinct fields to mutate.
    Entity e = content.entity_at({1.5, -2.25, 1e10});
    e.velocity = {0.5, 0, -1};
    e.heading = {0.25, 3};
    e.metadata = every_kind();
    const auto save = [](ByteListWriter& w, const Entity& x) { x.save(w); };
    Mutator inputs(401, {record_bytes(e, save), record_bytes(content.entity_at({}), save)});
    const int decoded = check_decoder(
        inputs, 4000,
        [&](const Bytes& b) -> std::optional<Entity> {
            ByteCursorReader r(b);
            auto result = Entity::load(r, "v3", content.assets);
            // load returns a variant; anything but an Entity counts as rejected.
            if (auto* entity = std::get_if<Entity>(&result)) return std::move(*entity);
            return std::nullopt;
        },
        [&](const Entity& x) { return record_bytes(x, save); });
    EXPECT_GT(decoded, 0);
}

// A world's maps keep no order, so worlds are compared by their sorted records.
Bytes canonical_world(const World& w) {
    // Seed, tick and metadata come first. Each chunk, entity and player becomes its own record,
    // and the records are sorted bytewise, so the same content gives the same bytes whatever order
    // the maps iterate in.
    ByteListWriter out;
    bytehelper::write_u64(out, w.seed);
    bytehelper::write_u64(out, w.tick);
    bytehelper::write_metadata(out, w.metadata);
    std::vector<Bytes> records;
    for (const auto& [at, chunk] : w.chunks) records.push_back(record_bytes(chunk, [](ByteListWriter& o, const Chunk& c) { c.save(o); }));
    for (const auto& [id, cell] : w.entities)
        records.push_back(record_bytes(*cell.borrow(), [](ByteListWriter& o, const Entity& e) { e.save(o); }));
    for (const auto& [player, id] : w.players) {
        Bytes p(player.begin(), player.end());
        // A player record is the name's bytes followed by 1 or 0 for whether an id is held.
        p.push_back(id ? 1 : 0);
        records.push_back(p);
    }
    std::sort(records.begin(), records.end());
    for (const auto& r : records) bytehelper::write_string(out, std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
    return out.take();
}

TEST_F(RandomInput, WorldFiles) {
    World w("w", 42);
    w.tick = 7;
    w.metadata = every_kind();
    test::fill_varied(test::add_chunk(w, content, ChunkLocation{0, 0, 0}), content, 3);
    w.spawn_entity(content.entity_at({1, 2, 3}));
    w.players["STEAM_1"] = std::nullopt;
    Mutator inputs(501, {w.save(), World("empty", 1).save()});
    int decoded = 0;
    for (int round = 0; round < 1000; ++round) {
        const Bytes input = inputs.next();
        auto loaded = World::load_bytes(input, "x", content.assets);
        auto* world = std::get_if<World>(&loaded);
        if (!world) {
            // A rejected world file must still carry a non-empty reason.
            EXPECT_FALSE(std::get<std::string>(loaded).empty());
            continue;
        }
        ++decoded;
        // A loaded world, saved again, must load and match canonically. ASSERT stops the round
        // before std::get could throw.
        auto again = World::load_bytes(world->save(), "x", content.assets);
        ASSERT_TRUE(std::holds_alternative<World>(again)) << "round " << round;
        EXPECT_EQ(canonical_world(std::get<World>(again)), canonical_world(*world)) << "round " << round;
    }
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, PartialWorldUpdates) {
    World w("w", 42);
    w.metadata = every_kind();
    test::fill_varied(test::add_chunk(w, content, ChunkLocation{0, 1, 0}), content, 4);
    w.spawn_entity(content.entity_at({1, 2, 3}));
    w.players["STEAM_1"] = std::nullopt;
    // A removed entity id is added so the update's removal list is not empty.
    w.removed_entities.push_back(EntityId{9});
    // The update is built for the single player STEAM_1 with 0.0f; the other seed is an empty
    // update.
    const Bytes update = PartialWorld::create_partial(w, {{"STEAM_1", 0.0f}}).serialize();
    Mutator inputs(601, {update, PartialWorld{}.serialize()});
    const int decoded = check_decoder(
        inputs, 4000,
        [](const Bytes& b) -> std::optional<PartialWorld> {
            auto result = PartialWorld::deserialize(b);
            if (auto* p = std::get_if<PartialWorld>(&result)) return std::move(*p);
            return std::nullopt;
        },
        [](const PartialWorld& p) { return p.serialize(); });
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, ActionTargets) {
    const auto encode = [](const ActionTarget& t) {
        compact::Writer w;
        t.encode(w);
        return w.take();
    };
    // One seed for each target kind: world, an entity id at the maximum value, and a voxel
    // location holding INT64_MIN.
    Mutator inputs(701, {encode({ActionTarget::World{}}), encode({EntityId{~0ULL}}), encode({VoxelLocation{-1, 2, INT64_MIN}})});
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        const Bytes input = inputs.next();
        compact::Reader r(input);
        auto target = ActionTarget::decode(r);
        if (!target) continue;
        ++decoded;
        const Bytes encoded = encode(*target);
        compact::Reader back_reader(encoded);
        // Targets are compared directly, not through a second encoding.
        EXPECT_EQ(ActionTarget::decode(back_reader), target) << "round " << round;
    }
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, PreferencesFiles) {
    // One entry of each value kind, with key, native-key and mouse bindings, all in the
    // formatter's sectioned layout.
    const std::string sectioned = format_preferences_document({
        {"FOV:Kestrunia", SettingValue::floating(90)},
        {"Forward:Kestrunia", SettingValue::binding(BindingValue::key_code(KeyCode::KeyW))},
        {"Odd:Kestrunia", SettingValue::binding(BindingValue::native_key({NativeKeyCode::Xkb{38}}))},
        {"Back:Kestrunia", SettingValue::binding(BindingValue::mouse({MouseButton::Other{9}}))},
        {"Name:Kestrunia", SettingValue::string("\xC2\xA7 it's")},
        {"On:Kestrunia", SettingValue::toggle(true)},
        {"Count:Kestrunia", SettingValue::integer(-3)},
    }).text;
    // A second seed in inline-table form with a trailing comment, so splices mix the two layouts.
    const std::string inline_form =
        "\"A:Kestrunia\" = { Binding = { Mouse = \"Left\" } }\n\"B:Kestrunia\" = { Float = 1 } # note\n";
    Mutator inputs(801, {text_bytes(sectioned), text_bytes(inline_form)});
    const auto format = [](const PreferencesDocument& d) { return text_bytes(format_preferences_document(d.entries).text); };
    const int decoded = check_decoder(
        inputs, 5000,
        [](const Bytes& b) -> std::optional<PreferencesDocument> {
            // Any parse failure must carry a non-empty error.
            auto doc = parse_preferences_document(as_text(b));
            if (doc) return std::move(*doc.value);
            EXPECT_FALSE(doc.error.empty());
            return std::nullopt;
        },
        format);
    EXPECT_GT(decoded, 0);
}

TEST_F(RandomInput, AnimatedTextureSettings) {
    const auto format = [](const VoxelAnimationSettings& s) {
        // Writes only the three fields back, so the input's other keys, comments and line endings
        // are lost. The round trip compares these rebuilt texts.
        std::string text = "offset = " + std::to_string(s.offset) + "\nframe_rate = " + std::to_string(s.frame_rate) + "\nframes = [";
        for (std::size_t i = 0; i < s.frames.size(); ++i) text += (i ? ", " : "") + std::to_string(s.frames[i]);
        return text_bytes(text + "]\n");
    };
    Mutator inputs(901, {text_bytes("offset = 5\nframe_rate = 10\nframes = [0, 1, 2, 1]\nnote = '\xC2\xA7'\n"),
                         text_bytes("frames = [3]\r\noffset = 0 # \xE2\xB2\x8F\r\nframe_rate = 0x10\r\n")});
    const int decoded = check_decoder(
        inputs, 5000,
        [](const Bytes& b) -> std::optional<VoxelAnimationSettings> {
            auto parsed = VoxelAnimationSettings::parse(as_text(b));
            if (auto* s = std::get_if<VoxelAnimationSettings>(&parsed)) return std::move(*s);
            EXPECT_FALSE(std::get<std::string>(parsed).empty());
            return std::nullopt;
        },
        format);
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace kest
