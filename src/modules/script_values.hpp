#pragma once
// Helpers the content modules share: script arrays read leniently where they live, the low-bits
// rule for script integers that fill unsigned fields, and content handles checked before use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/binding.hpp"

namespace kest::modules {

// A script array given as an argument, read in place for the duration of the call. Elements are
// numbered from 0 here (the script's t[i + 1]). An element of another kind than the one asked for
// counts as absent: inventories treat it as an empty slot, option lists leave it out.
struct ArrayArg {
    lua_State* L = nullptr;
    int index = 0;
    std::size_t size = 0;

    // The element at `i` when it is a value of type T, else null. Valid while the array is not
    // changed, which no native does during its own call.
    template <class T>
    const T* get(std::size_t i) const {
        lua_rawgeti(L, index, static_cast<lua_Integer>(i + 1));
        const T* p = to_custom<T>(L, -1);
        lua_pop(L, 1);
        return p;
    }
    // One entry per element: a copy of it when it is a T, else nothing.
    template <class T>
    std::vector<std::optional<T>> slots_of() const {
        std::vector<std::optional<T>> out;
        out.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            if (const T* v = get<T>(i)) out.emplace_back(*v);
            else out.emplace_back(std::nullopt);
        }
        return out;
    }
    // Copies of the elements that are a T, in order; the others are left out.
    template <class T>
    std::vector<T> values_of() const {
        std::vector<T> out;
        for (std::size_t i = 0; i < size; ++i)
            if (const T* v = get<T>(i)) out.push_back(*v);
        return out;
    }
};

template <>
struct Conv<ArrayArg> {
    static const TypeDesc& desc() {
        static const TypeDesc d{Kind::Array, nullptr, &Conv<AnyValue>::desc()};
        return d;
    }
    static ArrayArg get(lua_State* L, int i) {
        return {L, lua_absindex(L, i), static_cast<std::size_t>(lua_rawlen(L, i))};
    }
};

// Script integers are signed 64-bit; an unsigned 32-bit field keeps the low 32 bits (-1 gives
// 4294967295) and a 64-bit one all of them.
constexpr std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }
constexpr std::uint64_t bits64(std::int64_t v) { return static_cast<std::uint64_t>(v); }
constexpr std::int64_t as_script_integer(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// The object behind a content handle. Handles are never empty when the game makes them; one that
// is anyway fails the call instead of the game.
template <class T>
const T& deref(const std::shared_ptr<const T>& handle) {
    if (!handle) throw ScriptError(std::string("empty ") + ScriptTypeName<std::shared_ptr<const T>>::value + " handle");
    return *handle;
}

}  // namespace kest::modules
