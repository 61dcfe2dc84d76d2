// Metadata map write-and-read throughput: a typical entity/voxel state container (a dozen mixed
// values and a small inventory whose stacks carry their own metadata), written as a short map
// and read back through the registry, as the host does for every chunk and entity record.
#include <benchmark/benchmark.h>

#include <memory>

#include "assets/item.hpp"
#include "assets/unknown_items.hpp"
#include "assets/meta_data.hpp"

using namespace kest;

namespace {

struct Fixture {
    Assets assets;
    MetaDataContainer container;

    Fixture() {
        std::vector<std::shared_ptr<const ItemPrefab>> items;
        for (const char* id : {"Plank:Bench", "Coal:Bench", "IronIngot:Bench"}) {
            auto p = std::make_shared<const ItemPrefab>(ItemBuilder::create(id, id, "", "Icon:Bench").to_prefab());
            assets.items.emplace(p->identifier, p);
            items.push_back(p);
        }
        MetaDataContainer stack_meta;
        stack_meta.set("Durability", MetaData::u64(250));
        Inventory inv;
        for (int i = 0; i < 9; ++i) {
            if (i % 3 == 2) inv.emplace_back();
            else inv.push_back(ItemStack{items[static_cast<std::size_t>(i) % items.size()], 64u + i, stack_meta});
        }
        container.set("State:Inventory", MetaData::inventory(std::move(inv)));
        container.set("State:SelectedSlot", MetaData::slot_ref({0, 3, true}));
        container.set("PlayerIdentifier", MetaData::string("STEAM_76561198000000000"));
        container.set("Burning", MetaData::tag());
        container.set("Lit", MetaData::boolean(true));
        container.set("Temperature", MetaData::f64(451.5));
        container.set("Offset", MetaData::i64(-12));
        container.set("Progress", MetaData::u64(1234));
        container.set("Home", MetaData::location({100, 64, -200}));
        container.set("Blueprint", MetaData::construct(ConstructIdentifier("Furnace:Bench")));
        container.set("Recipe", MetaData::recipe(RecipeIdentifier("IronIngot:Bench")));
        container.set("Sound", MetaData::sound(SoundIdentifier("Crackle:Bench")));
    }
};

void BM_MetadataShortMapWriteRead(benchmark::State& state) {
    Fixture f;
    std::size_t bytes = 0;
    for (auto _ : state) {
        ByteListWriter w;
        bytehelper::write_short_metadata(w, f.container);
        bytes += w.data().size();
        ByteCursorReader r(w.take());
        auto back = bytehelper::read_short_metadata(r, "v3", f.assets);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetadataShortMapWriteRead);

void BM_MetadataLongMapWriteRead(benchmark::State& state) {
    Fixture f;
    std::size_t bytes = 0;
    for (auto _ : state) {
        ByteListWriter w;
        bytehelper::write_metadata(w, f.container);
        bytes += w.data().size();
        ByteCursorReader r(w.take());
        auto back = bytehelper::read_metadata(r, "v3", f.assets);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetadataLongMapWriteRead);

// Reading what one action may carry (16 KiB) as the host does, by what fills it: 0 empty
// slots (one byte each), 1 stacks of a registered item, 2 stacks of an item no one registers,
// 3 one long string, 4 the most entries a map holds, each a short string. The cost per byte
// bounds what a host's budget of action bytes a tick may cost.
void BM_MetadataReadActionOf16KiB(benchmark::State& state) {
    constexpr std::size_t kBytes = 16 * 1024;
    Fixture f;
    const auto fill = [&](std::int64_t kind, std::size_t n) {
        MetaDataContainer m;
        switch (kind) {
            case 0: m.set("i", MetaData::inventory(Inventory(n))); break;
            case 1:
            case 2: {
                auto item = kind == 1 ? f.assets.items.begin()->second : std::make_shared<const ItemPrefab>();
                m.set("i", MetaData::inventory(Inventory(n, SlotData(ItemStack{item, 1, {}}))));
                break;
            }
            case 3: m.set("s", MetaData::string(std::string(n, 'x'))); break;
            default:
                for (std::size_t i = 0; i < 255; ++i)
                    m.set(std::to_string(1000 + i), MetaData::string(std::string(n, 'x')));
        }
        ByteListWriter w;
        bytehelper::write_short_metadata(w, m);
        return w.take();
    };
    // The largest count whose form fits the 16 KiB.
    std::size_t lo = 0, hi = kBytes;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (fill(state.range(0), mid).size() <= kBytes) lo = mid;
        else hi = mid - 1;
    }
    const std::vector<std::uint8_t> bytes = fill(state.range(0), lo);
    for (auto _ : state) {
        UnknownItemCount unknown;
        ByteCursorReader r(bytes);
        auto back = bytehelper::read_short_metadata(r, "v3", f.assets);
        benchmark::DoNotOptimize(back);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_MetadataReadActionOf16KiB)->ArgName("filled_with")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_MetadataContainerHash(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.container.hash());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetadataContainerHash);

}  // namespace
