#include "modules/sound.hpp"

#include <optional>
#include <string>

#include "assets/sound.hpp"
#include "client_resources.hpp"
#include "modules/client_handles.hpp"
#include "modules/handles.hpp"
#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

SoundBuilder builder_new(std::string identifier, std::string name, std::string sound_path) {
    return SoundBuilder::create(identifier, name, sound_path);
}
SoundIdentifier identifier_new(std::string text) { return SoundIdentifier(std::move(text)); }

std::optional<SoundRef> get(const ClientStateHandle& client_state, SoundIdentifier identifier) {
    auto sound = client_state.read()->resources->get_sound(identifier);
    if (!sound) return std::nullopt;
    return sound;
}
// The audio player's access is the sound's own: a conflict (BorrowError) fails the call.
void play(SoundRef sound, std::string track) { deref(sound).play(track); }
bool play_oneshot_3d(const SoundRef& sound, std::string track, EntityHandle entity, double min_distance,
                     double max_distance) {
    const Sound& s = deref(sound);
    EntityId id;
    glm::dvec3 position;
    {
        const auto e = entity.read();
        id = e->id;
        position = e->position;
    }
    return s.play_oneshot_3d(id, track, position, min_distance, max_distance);
}

}  // namespace

const ModuleTable& sound_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("sound");
        m.type<SoundRef>();
        m.type<SoundBuilder>();
        m.type<SoundIdentifier>();
        m.fn<&builder_new>("SoundBuilder", {"identifier", "name", "sound_path"},
                           "/// A new sound for `mod_data:add`; the name is shown as given. The path is stored as\n"
                           "/// \"./mods/\" followed by the text; the loader refuses a path that is absolute, contains\n"
                           "/// \"..\" or leads outside ./mods.\n/// # index:1");
        m.fn<&identifier_new>("SoundIdentifier", {"identifier"}, "/// The identifier of a sound; not checked.\n/// # index:2");
        m.fn<&get>("get", {"client_state", "identifier"},
                   "/// The loaded sound with that identifier, or nil. Client only.\n/// # index:3");
        m.fn<&play>("play", {"sound", "track"},
                    "/// Plays the whole sound once, without position, on the named track (made on first use\n"
                    "/// at the volume its setting gives). Every call starts another playback.\n/// # index:4");
        m.fn<&play_oneshot_3d>("play_oneshot_3d", {"sound", "track", "entity", "min_distance", "max_distance"},
                               "/// Plays the sound once where the entity is now, on a spatial track of the named\n"
                               "/// track: full volume up to min_distance from the listener, silent from max_distance.\n"
                               "/// At most once per entity while it exists: true when this call started it.\n"
                               "/// # index:5");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
