#pragma once
// Shared handles through which scripts reach the game state, an entity or the client.
//
// A `Handle<T>` is a script-visible reference to a `SharedCell<T>` (util/shared_cell.hpp): the
// same cell the world or the client holds, with its borrows checked at run time. Natives take
// access for the length of their call:
//
//   void set_voxel(const GameStateHandle& gs, VoxelLocation at, ...) {
//       auto world = gs.write();          // ScriptError "GameState is already in use" on conflict
//       world->world.set_voxel(...);
//   }                                     // released here, also when a Lua error unwinds the call
//
// A conflict is a refusal (a script error naming the handle's type), never a wait and never an
// abort: the dispatcher reports it like any failing handler.
#include <string>
#include <utility>

#include "modules/binding.hpp"
#include "util/shared_cell.hpp"

namespace kest::modules {

template <class T>
struct Handle {
    SharedCell<T> cell;
    const char* type_name = "value";

    static Handle make(const char* type_name, SharedCell<T> cell) { return Handle{std::move(cell), type_name}; }

    // Lent guards: they must not outlive this handle, as a native's handle argument outlives its call.
    LentRef<T> read() const {
        auto r = cell.try_lend();
        if (!r) throw ScriptError(std::string(type_name) + " is being changed and cannot be read now");
        return std::move(r).value();
    }
    LentRefMut<T> write() const {
        auto w = cell.try_lend_mut();
        if (!w) throw ScriptError(std::string(type_name) + " is already in use and cannot be changed now");
        return std::move(w).value();
    }
    friend bool operator==(const Handle& a, const Handle& b) { return a.cell.same_cell(b.cell); }
};

}  // namespace kest::modules
