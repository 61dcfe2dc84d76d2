/*
 * Loads mod content one asset per call. add_mod moves each mod's builders into per-kind Stage
 * queues, tagged with the mod's position. iterate converts the next pending builder of the first
 * unfinished kind, in a fixed order: shaders, models, textures, voxels, entities, items,
 * constructs, recipes, settings, sounds. This lets later kinds look up earlier registries. consume
 * then builds the voxel texture array and lighting program, moves every registry into Assets and
 * ClientAssets, and discards the queues.
 */
#include "assets/loader.hpp"

#include <iostream>

#include "assets/model.hpp"
#include "assets/shader.hpp"
#include "assets/texture.hpp"
#include "content/mod_paths.hpp"
#include "modules/script.hpp"

namespace kest {
namespace {

// The registry grows only when queue[registry.size()] converts, so the registry size is also the
// index of the next builder, and builders convert strictly in queue order.
template <class B, class Id, class T>
struct Stage {
    std::vector<B> queue;
    std::vector<std::uint32_t> owner;  // position in the loader's mods of each queued builder's mod
    std::unordered_map<Id, std::shared_ptr<const T>> registry;

    // Stays true while the builder at index registry.size() keeps failing, so iterate keeps coming
    // back to it.
    bool pending() const { return registry.size() < queue.size(); }
    // owner grows in step with queue, one mod index per builder. The mod's list is emptied because
    // its builders were moved out.
    void append(std::vector<B>& list, std::uint32_t mod) {
        for (auto& builder : list) {
            queue.push_back(std::move(builder));
            owner.push_back(mod);
        }
        list.clear();
    }
};

// One overload per builder kind lets step get the registry key generically; voxels are keyed by
// their default variant's identifier.
const ShaderIdentifier& identifier_of(const ShaderBuilder& b) { return b.identifier; }
const ModelIdentifier& identifier_of(const ModelBuilder& b) { return b.identifier; }
const TextureIdentifier& identifier_of(const TextureBuilder& b) { return b.identifier; }
const VoxelIdentifier& identifier_of(const VoxelBuilder& b) { return b.default_variant.identifier; }
const EntityIdentifier& identifier_of(const EntityBuilder& b) { return b.identifier; }
const ItemIdentifier& identifier_of(const ItemBuilder& b) { return b.identifier; }
const ConstructIdentifier& identifier_of(const ConstructBuilder& b) { return b.identifier; }
const RecipeIdentifier& identifier_of(const RecipeBuilder& b) { return b.identifier; }
const SettingIdentifier& identifier_of(const SettingBuilder& b) { return b.identifier; }
const SoundIdentifier& identifier_of(const SoundBuilder& b) { return b.identifier; }

template <class T>
using Converted = std::variant<std::shared_ptr<const T>, std::string>;

// A value conversion's result as a shared handle.
template <class T>
Converted<T> share(std::variant<T, std::string> result) {
    if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
    return std::make_shared<const T>(std::move(std::get<T>(result)));
}

// Script paths are checked to stay inside ./mods, then compiled once to prove them valid.
template <class CompileEntry>
std::optional<std::string> check_script(const std::string& path, const std::string& mod, CompileEntry compile) {
    if (auto refused = check_mod_path(path, mod)) return refused;
    auto compiled = compile(path);
    if (!compiled) return compiled.error();
    return std::nullopt;
}

// Models are drawn with the base mod's standard shader, so it must be loaded before any model.
std::variant<std::shared_ptr<const Model>, std::string> import_glb_model(const ModelBuilder& builder,
                                                                        const ShaderRegistry& shaders) {
    // Anything but a glb path fails before the shader check.
    if (!is_glb_path(builder.model_path)) return std::string(kUnrecognizedModelFormat);
    if (!shaders.contains(ShaderIdentifier(kStandardModelShader)))
        return "Model '" + builder.model_path + "' needs the shader '" + std::string(kStandardModelShader) +
               "', which no mod loaded.";
    auto model = load_model(builder.identifier, builder.model_path);
    if (auto* error = std::get_if<std::string>(&model)) return std::move(*error);
    return std::make_shared<const Model>(std::get<Model>(std::move(model)));
}

}  // namespace

// Ten stages, plus the texture source and the voxel texture store that voxel loading fills and
// consume empties.
struct AssetLoader::Queues {
    Stage<ShaderBuilder, ShaderIdentifier, Shader> shaders;
    Stage<ModelBuilder, ModelIdentifier, Model> models;
    Stage<TextureBuilder, TextureIdentifier, Texture> textures;
    Stage<VoxelBuilder, VoxelIdentifier, VoxelPrefab> voxels;
    Stage<EntityBuilder, EntityIdentifier, EntityPrefab> entities;
    Stage<ItemBuilder, ItemIdentifier, ItemPrefab> items;
    Stage<ConstructBuilder, ConstructIdentifier, Construct> constructs;
    Stage<RecipeBuilder, RecipeIdentifier, Recipe> recipes;
    Stage<SettingBuilder, SettingIdentifier, Setting> settings;
    Stage<SoundBuilder, SoundIdentifier, Sound> sounds;
    std::shared_ptr<const TextureSource> files;
    VoxelTextureStore voxel_textures;

    // A null source becomes a default TextureSource, so files is never null. files is declared
    // before voxel_textures, so it is already set when passed on.
    explicit Queues(std::shared_ptr<const TextureSource> source)
        : files(source ? std::move(source) : std::make_shared<const TextureSource>()),
          voxel_textures(std::string(kModsPrefix), files) {}

    // Visits the stages in declaration order; both counters only sum, so the order does not affect
    // them.
    template <class F>
    void for_each(F&& f) const {
        f(shaders), f(models), f(textures), f(voxels), f(entities), f(items), f(constructs), f(recipes), f(settings),
            f(sounds);
    }
};

// queues_ reads options_.files, the moved-in copy, not the moved-from parameter. An unset
// import_model falls back to import_glb_model.
AssetLoader::AssetLoader(AssetLoaderOptions options)
    : options_(std::move(options)),
      queues_(std::make_unique<Queues>(options_.files)),
      start_(std::chrono::steady_clock::now()) {
    if (!options_.import_model) options_.import_model = import_glb_model;
}

AssetLoader::AssetLoader(AssetLoader&&) noexcept = default;
AssetLoader& AssetLoader::operator=(AssetLoader&&) noexcept = default;
AssetLoader::~AssetLoader() = default;

// index is taken before the push, so owner entries index mods_ directly. Append order across
// stages does not matter; iterate decides conversion order. Builders added during loading are
// picked up later, since pending compares sizes on every call.
void AssetLoader::add_mod(ModData mod) {
    const auto index = static_cast<std::uint32_t>(mods_.size());
    mods_.push_back(std::move(mod.info));
    Queues& q = *queues_;
    q.shaders.append(mod.shaders, index);
    q.models.append(mod.models, index);
    q.textures.append(mod.textures, index);
    q.voxels.append(mod.voxels, index);
    q.entities.append(mod.entities, index);
    q.items.append(mod.items, index);
    q.recipes.append(mod.recipes, index);
    q.constructs.append(mod.constructs, index);
    q.settings.append(mod.settings, index);
    q.sounds.append(mod.sounds, index);
}

// Sums converted assets over all ten stages; consume stores this as asset_count.
std::size_t AssetLoader::loaded_count() const {
    std::size_t n = 0;
    queues_->for_each([&](const auto& stage) { n += stage.registry.size(); });
    return n;
}

// Includes builders already converted, since queues keep their entries.
std::size_t AssetLoader::queued_count() const {
    std::size_t n = 0;
    queues_->for_each([&](const auto& stage) { n += stage.queue.size(); });
    return n;
}

// nullptr while the voxel is not in the registry.
std::shared_ptr<const VoxelPrefab> AssetLoader::get_voxel_prefab(const VoxelIdentifier& id) const {
    auto it = queues_->voxels.registry.find(id);
    return it == queues_->voxels.registry.end() ? nullptr : it->second;
}

// number identifies the stage in the failure record; kind and capitalised only shape messages.
// Example: if item builder 3 fails at time t, calls before t + retry_interval return the stored
// text without converting. After that it is retried, and a success clears the record.
template <class S, class Convert>
LoadStatus AssetLoader::step(int number, S& stage, std::string_view kind, std::string_view capitalised,
                             Convert&& convert) {
    const std::size_t index = stage.registry.size();
    const auto now = std::chrono::steady_clock::now();
    // A failing builder would otherwise re-read its files and print its lines on every frame.
    if (failure_ && failure_->stage == number && failure_->index == index &&
        now - failure_->when < options_.retry_interval)
        return {LoadStatus::Error{failure_->text}};
    auto fail = [&](std::string text) {
        failure_ = Failure{number, index, text, now};
        return LoadStatus{LoadStatus::Error{std::move(text)}};
    };

    // Copied, not moved, so a failed builder can be converted again on a later call.
    auto builder = stage.queue[index];  // the queue keeps its entry
    // Taken before builder is moved into convert.
    const auto identifier = identifier_of(builder);
    // The converter receives the owning mod's identifier, which the path checks use to keep files
    // inside that mod.
    auto converted = convert(std::move(builder), mods_[stage.owner[index]].identifier);
    if (auto* error = std::get_if<std::string>(&converted)) return fail(std::move(*error));

    // A duplicate is not inserted, so the registry size stays the same and this same builder is
    // retried and fails again, halting its stage.
    auto [it, inserted] = stage.registry.try_emplace(identifier, std::move(std::get<0>(converted)));
    if (!inserted)
        return fail("Duplicate " + std::string(kind) + ". " + std::string(capitalised) + " '" +
                    identifier.identifier() + "' already exists!");
    // Only a success clears the record; a failure at another stage or index replaces it.
    failure_.reset();
    std::string text = "Loaded " + std::string(capitalised) + " '" + identifier.identifier() + "'";
    std::cout << "Asset Loader | " << text << '\n' << std::flush;
    return {LoadStatus::Progress{std::move(text)}};
}

// Converts at most one builder per call, in the first stage with pending work. A stage that keeps
// failing is never skipped, so it holds back every later kind. Done comes only when no stage is
// pending.
LoadStatus AssetLoader::iterate(ClientSink& sink) {
    Queues& q = *queues_;

    if (q.shaders.pending())
        return step(1, q.shaders, "shader", "Shader", [&](ShaderBuilder b, const std::string& mod) -> Converted<Shader> {
            // Every path of the shader is checked before any file is read.
            for (const std::string* path : {&b.vertex_path, &b.fragment_path})
                if (auto refused = check_mod_path(*path, mod)) return *refused;
            if (b.geometry_path)
                if (auto refused = check_mod_path(*b.geometry_path, mod)) return *refused;
            auto sources = read_shader_sources(b);
            if (auto* error = std::get_if<std::string>(&sources)) return std::move(*error);
            auto program = sink.create_shader(std::get<ShaderSources>(sources));
            if (auto* error = std::get_if<std::string>(&program)) return shader_build_error(b.identifier, *error);
            return std::get<0>(std::move(program));
        });

    if (q.models.pending())
        return step(2, q.models, "model", "Model", [&](ModelBuilder b, const std::string& mod) -> Converted<Model> {
            if (auto refused = check_mod_path(b.model_path, mod)) return *refused;
            // All shaders are loaded by now, so import_model sees the full shader registry.
            return options_.import_model(b, q.shaders.registry);
        });

    if (q.textures.pending())
        return step(3, q.textures, "texture", "Texture", [&](TextureBuilder b, const std::string& mod) -> Converted<Texture> {
            if (auto refused = check_mod_path(b.path, mod)) return *refused;
            auto image = read_texture_image(b, *q.files);
            if (auto* error = std::get_if<std::string>(&image)) return std::move(*error);
            const RgbaImage& pixels = std::get<RgbaImage>(image);
            // Width and height come from the decoded image, not from the builder.
            auto gpu = sink.create_texture(pixels);
            if (auto* error = std::get_if<std::string>(&gpu))
                return "Failed to create texture '" + b.path + "': " + *error;
            return std::make_shared<const Texture>(
                Texture{b.identifier, std::get<0>(std::move(gpu)), pixels.width, pixels.height});
        });

    if (q.voxels.pending())
        return step(4, q.voxels, "voxel", "Voxel", [&](VoxelBuilder b, const std::string& mod) -> Converted<VoxelPrefab> {
            VoxelLoadServices services;
            // Scripts are checked against this builder's mod, then compiled as voxel scripts.
            services.compile_script = [&](const std::string& path) {
                return check_script(path, mod, [](const std::string& p) { return voxel::compile_ast(p); });
            };
            services.load_texture = [&](std::string_view path) -> std::variant<std::uint16_t, std::string> {
                // An animation strip's settings file sits beside it and must stay inside ./mods too.
                const std::string stored = std::string(kModsPrefix) + std::string(path);
                for (const std::string& file : {stored, stored + ".toml"})
                    if (auto refused = check_mod_path(file, mod)) return *refused;
                return q.voxel_textures.load_texture(path);
            };
            services.watch_scripts = options_.watch_scripts;
            return std::move(b).to_prefab(services);
        });

    if (q.entities.pending())
        return step(5, q.entities, "entity", "Entity", [&](EntityBuilder b, const std::string& mod) -> Converted<EntityPrefab> {
            auto validate = [&](const std::string& path) {
                return check_script(path, mod, [](const std::string& p) { return entity::compile_ast(p); });
            };
            // Scripts are watched for reload only when the options ask; otherwise each path gets
            // an unwatched Reloader.
            ReloaderFactory watch = watch_script_file;
            if (!options_.watch_scripts) watch = [](std::string path) { return Reloader::unwatched(std::move(path)); };
            return std::move(b).to_prefab(validate, watch);
        });

    if (q.items.pending())
        return step(6, q.items, "item", "Item", [](ItemBuilder b, const std::string&) -> Converted<ItemPrefab> {
            return std::make_shared<const ItemPrefab>(std::move(b).to_prefab());
        });

    if (q.constructs.pending())
        return step(7, q.constructs, "construct", "Construct", [&](ConstructBuilder b, const std::string&) {
            // Constructs look up voxels and items, both fully loaded by the time this stage runs.
            return share(b.to_construct(q.voxels.registry, q.items.registry));
        });

    if (q.recipes.pending())
        return step(8, q.recipes, "recipe", "Recipe", [&](RecipeBuilder b, const std::string&) {
            return share(std::move(b).to_recipe(q.items.registry));
        });

    if (q.settings.pending())
        return step(9, q.settings, "setting", "Setting", [](SettingBuilder b, const std::string&) -> Converted<Setting> {
            return std::make_shared<const Setting>(std::move(b).to_setting());
        });

    if (q.sounds.pending())
        return step(10, q.sounds, "sound", "Sound", [&](SoundBuilder b, const std::string& mod) -> Converted<Sound> {
            if (auto refused = check_mod_path(b.path, mod)) return *refused;
            // Sounds are last and are created through the sink's audio player.
            return share(load_sound(b, sink.audio_player()));
        });

    return {LoadStatus::Done{}};
}

// Every error return happens before the registries are moved out, so on failure they remain in the
// queues. On success queues_ is reset, after which neither iterate nor any accessor may be called.
std::variant<LoadedAssets, std::string> AssetLoader::consume(ClientSink& sink) && {
    Queues& q = *queues_;
    auto assets = std::make_shared<Assets>();

    // Recipes per crafting station, sorted once.
    assets->recipes_by_station = build_station_recipes(q.recipes.registry);

    GuiTextureRegistry gui_textures;
    // Each loaded texture is also registered with the sink for GUI use under the same identifier.
    for (const auto& [id, texture] : q.textures.registry) gui_textures.emplace(id, sink.register_gui_texture(*texture));

    assets->mods = mods_;
    assets->asset_count = loaded_count();
    assets->load_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);

    // The array needs one layer at least; content without voxel textures gets a white one.
    std::vector<RgbaImage> layers = q.voxel_textures.take_layer_images();
    // One 1x1 opaque white RGBA pixel.
    if (layers.empty()) layers.push_back(RgbaImage{1, 1, {255, 255, 255, 255}});
    std::vector<VoxelAnimation> animations = q.voxel_textures.take_animations();
    auto array = sink.create_voxel_textures(layers, animations);
    if (auto* error = std::get_if<std::string>(&array)) return "The voxel texture array could not be made: " + *error;
    // Swapping with an empty vector frees the layer pixels now; clear alone would keep the
    // capacity.
    std::vector<RgbaImage>().swap(layers);

    std::shared_ptr<const gl::Program> lighting;
    // Sinks that make no GPU objects skip the lighting program and leave it null.
    if (sink.makes_gpu_objects()) {
        const std::string& path = options_.lighting_program;
        auto source = read_text_file(path, kMaxShaderFileBytes);
        // Index 1 holds the read error text.
        if (source.index() == 1)
            return "The lighting program '" + path + "' could not be read: " + std::get<1>(source) +
                   ". The base mod is incomplete; reinstall the game.";
        auto program = sink.create_compute_program(path, std::get<0>(source));
        if (auto* error = std::get_if<std::string>(&program))
            return "The lighting program '" + path + "' could not be compiled: " + *error;
        lighting = std::get<0>(std::move(program));
    }

    assets->voxel_prefabs = std::move(q.voxels.registry);
    assets->entity_prefabs = std::move(q.entities.registry);
    assets->items = std::move(q.items.registry);
    assets->recipes = std::move(q.recipes.registry);
    assets->constructs = std::move(q.constructs.registry);
    assets->settings = std::move(q.settings.registry);
    // Runs after the registries are moved into assets. Empty preferences mean the settings are
    // reset to their defaults.
    if (options_.preferences.empty())
        assets->reset_settings_to_default();
    else
        assets->load_preferences(options_.preferences);

    auto client = std::make_shared<ClientAssets>(
        std::move(q.shaders.registry), std::move(q.models.registry), std::move(q.textures.registry),
        std::move(q.sounds.registry), std::move(gui_textures), std::move(animations),
        std::get<0>(std::move(array)), std::move(lighting));
    // Drops the emptied stages and the voxel texture store; the accessors below dereference
    // queues_.
    queues_.reset();
    return LoadedAssets{std::move(assets), std::move(client)};
}

// Each accessor returns the live registry while loading runs; after a successful consume, queues_
// is null.
const ShaderRegistry& AssetLoader::shaders() const { return queues_->shaders.registry; }
const ModelRegistry& AssetLoader::models() const { return queues_->models.registry; }
const TextureRegistry& AssetLoader::textures() const { return queues_->textures.registry; }
const VoxelRegistry& AssetLoader::voxels() const { return queues_->voxels.registry; }
const EntityRegistry& AssetLoader::entities() const { return queues_->entities.registry; }
const ItemRegistry& AssetLoader::items() const { return queues_->items.registry; }
const ConstructRegistry& AssetLoader::constructs() const { return queues_->constructs.registry; }
const RecipeRegistry& AssetLoader::recipes() const { return queues_->recipes.registry; }
const SettingRegistry& AssetLoader::settings() const { return queues_->settings.registry; }
const SoundRegistry& AssetLoader::sounds() const { return queues_->sounds.registry; }
const VoxelTextureStore& AssetLoader::voxel_textures() const { return queues_->voxel_textures; }

}  // namespace kest
