#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/siphash.hpp"

namespace kest {

// A content identifier: its text ("Air:Kestrunia") and the 64-bit hash of that text.
// Equality and hashing use the hash alone; the text is kept for display and for every stored
// or transferred form, and readers rebuild identifiers from it. The tag keeps the ten kinds
// apart so that an item identifier is never accepted where a voxel identifier is expected.
template <typename Tag>
class BasicIdentifier {
public:
    BasicIdentifier() : BasicIdentifier(std::string{}) {}
    explicit BasicIdentifier(std::string text) : identifier_(std::move(text)), hash_(identifier_hash(identifier_)) {}
    explicit BasicIdentifier(std::string_view text) : BasicIdentifier(std::string(text)) {}
    explicit BasicIdentifier(const char* text) : BasicIdentifier(std::string(text)) {}

    const std::string& identifier() const { return identifier_; }
    std::uint64_t hash() const { return hash_; }

    friend bool operator==(const BasicIdentifier& a, const BasicIdentifier& b) { return a.hash_ == b.hash_; }
    friend std::ostream& operator<<(std::ostream& os, const BasicIdentifier& id) { return os << id.identifier_; }

private:
    std::string identifier_;
    std::uint64_t hash_;
};

using VoxelIdentifier = BasicIdentifier<struct VoxelIdentifierTag>;
using EntityIdentifier = BasicIdentifier<struct EntityIdentifierTag>;
using ItemIdentifier = BasicIdentifier<struct ItemIdentifierTag>;
using RecipeIdentifier = BasicIdentifier<struct RecipeIdentifierTag>;
using ConstructIdentifier = BasicIdentifier<struct ConstructIdentifierTag>;
using SettingIdentifier = BasicIdentifier<struct SettingIdentifierTag>;
using SoundIdentifier = BasicIdentifier<struct SoundIdentifierTag>;
using ShaderIdentifier = BasicIdentifier<struct ShaderIdentifierTag>;
using TextureIdentifier = BasicIdentifier<struct TextureIdentifierTag>;
using ModelIdentifier = BasicIdentifier<struct ModelIdentifierTag>;

}  // namespace kest

template <typename Tag>
struct std::hash<kest::BasicIdentifier<Tag>> {
    std::size_t operator()(const kest::BasicIdentifier<Tag>& id) const noexcept { return id.hash(); }
};
