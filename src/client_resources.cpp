/*
 * Implements the GPU-dependent parts of the hand-filled resource table: GUI texture lookup and
 * runtime textures. With a GPU, each runtime texture is uploaded as an sRGB texture plus a GUI
 * view, both kept in a private map by identifier, and the view's GL id becomes the GUI id.
 * Headless, GUI ids come from a counter starting at 1. In both cases a Texture holding the
 * identifier and null is published in textures and returned.
 */
#include "client_resources.hpp"

#include <iostream>
#include <map>

#include "gl/program.hpp"
#include "gl/texture.hpp"
#include "render/gpu_assets.hpp"

namespace kest {

// A runtime texture on the GPU: the sRGB image and the linear view the GUI draws.
struct ClientResourceTable::RuntimeImages {
    struct Images {
        gl::Texture texture;
        gl::Texture gui_view;
    };
    // One entry per identifier; assigning a new pair destroys the previous GL textures.
    std::unordered_map<TextureIdentifier, Images> images;
};

ClientResourceTable::ClientResourceTable(bool gpu) : gpu_(gpu), runtime_(std::make_unique<RuntimeImages>()) {}

ClientResourceTable::~ClientResourceTable() = default;

std::optional<std::uint64_t> ClientResourceTable::get_gui_texture(const TextureIdentifier& id) const {
    auto it = gui_textures.find(id);
    if (it == gui_textures.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const Texture> ClientResourceTable::create_replace_runtime_texture(const TextureIdentifier& id,
                                                                                   const RgbaImage& image) {
    if (gpu_) {
        auto texture = create_srgb_texture(image);
        if (auto* error = std::get_if<std::string>(&texture)) {
            std::cout << "Failed to create texture '" << id.identifier() << "': " << *error << "\n";
            return nullptr;
        }
        auto view = create_gui_view(std::get<gl::Texture>(texture));
        if (auto* error = std::get_if<std::string>(&view)) {
            std::cout << "Failed to create texture '" << id.identifier() << "': " << *error << "\n";
            return nullptr;
        }
        // operator[] makes the slot on first use; a later call for the same id moves the new pair
        // over the old one.
        auto& slot = runtime_->images[id];
        slot = {std::move(std::get<gl::Texture>(texture)), std::move(std::get<gl::Texture>(view))};
        gui_textures[id] = slot.gui_view.id();
    } else {
        // The counter only grows, so a replaced identifier gets a new GUI id each time.
        gui_textures[id] = next_headless_id_++;
    }
    auto made = std::make_shared<const Texture>(Texture{id, nullptr});
    textures[id] = made;
    return made;
}

}  // namespace kest
