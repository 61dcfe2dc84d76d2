#pragma once
// Shared handles through which scripts reach the game state, an entity or the client.
//
// A `SharedCell<T>` is a single-thread, reference-counted cell with run-time access checking:
// any number of readers, or one writer. Natives take access for the length of their call:
//
//   void set_voxel(const GameStateHandle& gs, VoxelLocation at, ...) {
//       auto world = gs.write();          // ScriptError "GameState is already in use" on conflict
//       world->world.set_voxel(...);
//   }                                     // released here, also when a Lua error unwinds the call
//
// A conflict is a refusal (a script error), never a wait and never an abort: the dispatcher
// reports it like any failing handler.
#include <memory>
#include <string>
#include <utility>

#include "modules/binding.hpp"

namespace kest::modules {

template <class T>
class SharedCell {
public:
    template <class... A>
    static std::shared_ptr<SharedCell> make(std::string type_name, A&&... args) {
        return std::shared_ptr<SharedCell>(new SharedCell(std::move(type_name), std::forward<A>(args)...));
    }

    class Read {
    public:
        explicit Read(SharedCell* c) : c_(c) { ++c_->readers_; }
        Read(Read&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Read(const Read&) = delete;
        ~Read() {
            if (c_) --c_->readers_;
        }
        const T& operator*() const { return c_->value_; }
        const T* operator->() const { return &c_->value_; }

    private:
        SharedCell* c_;
    };

    class Write {
    public:
        explicit Write(SharedCell* c) : c_(c) { c_->writing_ = true; }
        Write(Write&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Write(const Write&) = delete;
        ~Write() {
            if (c_) c_->writing_ = false;
        }
        T& operator*() const { return c_->value_; }
        T* operator->() const { return &c_->value_; }

    private:
        SharedCell* c_;
    };

    bool can_read() const { return !writing_; }
    bool can_write() const { return !writing_ && readers_ == 0; }

    Read read() {
        if (!can_read()) throw ScriptError(name_ + " is being changed and cannot be read now");
        return Read(this);
    }
    Write write() {
        if (!can_write()) throw ScriptError(name_ + " is already in use and cannot be changed now");
        return Write(this);
    }

private:
    template <class... A>
    explicit SharedCell(std::string name, A&&... args) : name_(std::move(name)), value_(std::forward<A>(args)...) {}
    std::string name_;
    T value_;
    int readers_ = 0;
    bool writing_ = false;
};

// What a script holds: a handle that keeps the cell alive. Copies refer to the same cell.
template <class T>
struct Handle {
    std::shared_ptr<SharedCell<T>> cell;
    typename SharedCell<T>::Read read() const { return cell->read(); }
    typename SharedCell<T>::Write write() const { return cell->write(); }
    friend bool operator==(const Handle& a, const Handle& b) { return a.cell == b.cell; }
};

}  // namespace kest::modules
