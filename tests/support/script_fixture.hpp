#pragma once
// A fixture for tests that run real Lua handlers: a temporary mods folder to write scripts into,
// the dispatcher's printed lines collected in `out`, and prefabs and entities built around script
// paths without files of content or a loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "assets/entity.hpp"
#include "assets/voxel.hpp"
#include "dispatch.hpp"

namespace kest::test {

// The standard modules and one test module of natives that probe what handlers receive.
inline std::shared_ptr<const modules::ApiRegistry> standard_api_with(const modules::ModuleTable& extra) {
    auto list = modules::standard_modules();
    list.push_back(&extra);
    return std::make_shared<const modules::ApiRegistry>(list);
}

class ScriptFixture : public ::testing::Test {
protected:
    explicit ScriptFixture(std::string folder_prefix) : prefix_(std::move(folder_prefix)) {}

    void SetUp() override {
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              (prefix_ + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Dispatcher options whose engines carry `api` and whose printed lines go to `out`. A handler
    // run here may compile nested scripts on a slow, loaded machine: the time limit is loose
    // (tests of the limits set their own).
    DispatchOptions options_for(std::shared_ptr<const modules::ApiRegistry> api) {
        DispatchOptions o;
        o.engine.time_limit = std::chrono::seconds(10);
        o.make_engine = [api](const modules::EngineOptions& e) { return modules::create_engine(api, e); };
        o.output = [this](std::string_view s) { out += s; };
        o.engine.output = [this](std::string_view s) { out += s; };
        return o;
    }

    std::string write(const std::string& name, const std::string& source) {
        const std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << source;
        return p.string();
    }

    std::shared_ptr<const VoxelPrefab> voxel_prefab(const std::string& identifier, Reloader reloader,
                                                    bool does_render = false) {
        auto p = VoxelPrefab::create(std::move(reloader));
        p->identifier = VoxelIdentifier(identifier);
        p->default_variant = WeakVoxelVariant{VoxelIdentifier(identifier)};
        p->does_render = does_render;
        return p;
    }
    std::shared_ptr<const EntityPrefab> entity_prefab(const std::string& path) {
        return std::make_shared<const EntityPrefab>(EntityIdentifier("Mob:Test"), "Mob", Reloader::unwatched(path));
    }
    EntityCell entity(std::shared_ptr<const EntityPrefab> prefab, std::uint64_t id) {
        Entity e;
        e.prefab = std::move(prefab);
        e.id = EntityId{id};
        return EntityCell::make(std::move(e));
    }

    std::filesystem::path dir;
    std::string out;
    std::vector<std::shared_ptr<const VoxelPrefab>> prefabs;

private:
    std::string prefix_;
};

}  // namespace kest::test
