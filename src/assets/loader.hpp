#pragma once
// The staged asset loader: takes every mod's collected builders and converts them, one per call,
// into the gameplay registries (`Assets`) and the client's store (`ClientAssets`).
//
// Stages run in a fixed order so that each kind finds the kinds it refers to already loaded:
// shaders, models, textures, voxels, entities, items, constructs, recipes, settings, sounds. Within
// a stage builders are converted in queue order (mod order, then the order `setup` added them).
// The builder due is always the one at the registry's size, so a builder that fails is tried again
// later and loading never passes it.
//
//   AssetLoader loader = ...;                       // from content::find_all_content
//   HeadlessClientSink sink;                        // or the game's GL and audio sink
//   while (true) {
//       LoadStatus s = loader.iterate(sink);        // once per frame
//       if (s.done()) break;
//   }
//   auto loaded = std::move(loader).consume(sink);  // Assets and ClientAssets
//
// Every file a builder names is checked to stay inside ./mods before it is opened.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assets/client_assets.hpp"
#include "assets/client_sink.hpp"
#include "assets/construct.hpp"
#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "assets/mod.hpp"
#include "assets/recipe.hpp"
#include "assets/setting.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_texture.hpp"
#include "content/mod_data.hpp"

namespace kest {

// The result of one AssetLoader::iterate call.
struct LoadStatus {
    // The builder now due could not be converted; the text says why.
    struct Error {
        std::string text;
    };
    // One builder was converted; the text names it ("Loaded Voxel 'Stone:Kestrunia'").
    struct Progress {
        std::string text;
    };
    // Every queue is converted; the loader is ready for consume().
    struct Done {};

    std::variant<Error, Progress, Done> state;

    bool done() const { return std::holds_alternative<Done>(state); }
    const std::string* error() const {
        auto* e = std::get_if<Error>(&state);
        return e ? &e->text : nullptr;
    }
    const std::string* progress() const {
        auto* p = std::get_if<Progress>(&state);
        return p ? &p->text : nullptr;
    }
};

using EntityRegistry = std::unordered_map<EntityIdentifier, std::shared_ptr<const EntityPrefab>>;
using RecipeRegistry = std::unordered_map<RecipeIdentifier, std::shared_ptr<const Recipe>>;
using ConstructRegistry = std::unordered_map<ConstructIdentifier, std::shared_ptr<const Construct>>;
using SettingRegistry = std::unordered_map<SettingIdentifier, std::shared_ptr<const Setting>>;

// The shader every imported model material is drawn with.
inline constexpr std::string_view kStandardModelShader = "Standard:Kestrunia";

// Imports the model a builder names (the path is checked already); `shaders` holds the shaders
// loaded so far.
using ModelImporter = std::function<std::variant<std::shared_ptr<const Model>, std::string>(
    const ModelBuilder& builder, const ShaderRegistry& shaders)>;

struct AssetLoaderOptions {
    // Watch voxel and entity scripts for changes (the game); off for tools, tests and benchmarks.
    bool watch_scripts = true;
    // A builder that failed is converted again at most this often; calls in between give the
    // same error without touching its files.
    std::chrono::milliseconds retry_interval{1000};
    // Applied at the end of loading; empty: settings keep their defaults.
    std::filesystem::path preferences = "preferences.toml";
    // The light-propagation program, read and compiled when the sink makes GPU objects.
    std::string lighting_program = "./mods/kestrunia/assets/shaders/lighting.comp";
    // Null: the game's glTF importer.
    ModelImporter import_model;
    // Null: the file system.
    std::shared_ptr<const TextureSource> files;
};

// What loading ends in.
struct LoadedAssets {
    std::shared_ptr<const Assets> assets;
    std::shared_ptr<ClientAssets> client_assets;
};

class AssetLoader {
public:
    AssetLoader() : AssetLoader(AssetLoaderOptions{}) {}
    explicit AssetLoader(AssetLoaderOptions options);
    AssetLoader(AssetLoader&&) noexcept;
    AssetLoader& operator=(AssetLoader&&) noexcept;
    ~AssetLoader();

    // Appends the mod's info to the mods and each of its ten lists, in order, to its queue.
    void add_mod(ModData mod);

    // Converts at most one builder: the first stage with builders left, the builder at its
    // registry's size. Prints "Asset Loader | Loaded <Kind> '<identifier>'" on success; nothing
    // on failure (the loading screen shows the error). A builder whose identifier is loaded
    // already gives "Duplicate <kind>. <Kind> '<identifier>' already exists!".
    LoadStatus iterate(ClientSink& sink);

    // Converted builders: the registries' sizes together.
    std::size_t loaded_count() const;
    // Queued builders: the queues' lengths together.
    std::size_t queued_count() const;

    std::shared_ptr<const VoxelPrefab> get_voxel_prefab(const VoxelIdentifier& id) const;

    // Ends loading: the crafter map, GUI textures, counts and load time, the voxel texture array,
    // the lighting program (when the sink makes GPU objects), the preferences, and the two stores.
    // Fails only when the voxel texture array or the lighting program cannot be made; the game
    // cannot run without them.
    std::variant<LoadedAssets, std::string> consume(ClientSink& sink) &&;

    const std::vector<ModInfo>& mods() const { return mods_; }
    const ShaderRegistry& shaders() const;
    const ModelRegistry& models() const;
    const TextureRegistry& textures() const;
    const VoxelRegistry& voxels() const;
    const EntityRegistry& entities() const;
    const ItemRegistry& items() const;
    const ConstructRegistry& constructs() const;
    const RecipeRegistry& recipes() const;
    const SettingRegistry& settings() const;
    const SoundRegistry& sounds() const;
    const VoxelTextureStore& voxel_textures() const;

private:
    struct Queues;
    struct Failure {
        int stage = 0;
        std::size_t index = 0;
        std::string text;
        std::chrono::steady_clock::time_point when;
    };

    template <class Stage, class Convert>
    LoadStatus step(int number, Stage& stage, std::string_view kind, std::string_view capitalised,
                    Convert&& convert);

    AssetLoaderOptions options_;
    std::vector<ModInfo> mods_;
    std::unique_ptr<Queues> queues_;
    std::optional<Failure> failure_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kest
