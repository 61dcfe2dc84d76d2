#pragma once
// Registries keyed by identifier hold shared handles; a lookup gives the handle or null.

namespace kest {

template <typename Map, typename Key>
typename Map::mapped_type find_or_null(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

}  // namespace kest
