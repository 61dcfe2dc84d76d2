/*
 * Counts a mod's builders by summing the sizes of its ten kind lists; a mod whose `setup` added
 * nothing gives 0.
 */
#include "content/mod_data.hpp"

namespace kest {

std::size_t ModData::builder_count() const {
    return settings.size() + shaders.size() + models.size() + textures.size() + sounds.size() + items.size() +
           recipes.size() + voxels.size() + constructs.size() + entities.size();
}

}  // namespace kest
