#pragma once
// SharedCell<T>: a value shared by several owners on one thread, with borrows checked at run time.
//
// Entities, the game state and the world are shared this way: the world holds each entity's cell,
// and a script handler receives the same cell, so the handler changes the live entity. Which code
// holds a borrow at a given moment depends on what scripts do (a handler may nest further events
// on the same thread), so the borrow rules are checked when they are taken, not assumed:
//
//   - any number of shared borrows (`borrow()`, read access) at a time, or
//   - exactly one exclusive borrow (`borrow_mut()`, write access) and no other borrow.
//
// Taking a borrow that conflicts with one already held is an error, never undefined behaviour:
//   - `try_borrow()` / `try_borrow_mut()` give a `Borrowed<Guard>`: the guard, or a `BorrowError`
//     value with its text. Use these where the caller reports failures as values.
//   - `borrow()` / `borrow_mut()` give the guard or throw `BorrowError` (a std::runtime_error).
//     Use these inside script natives: the native wrapper catches std::exception at the engine
//     boundary and turns it into a script error, so the handler fails and the game goes on.
//
// A guard releases its borrow when it is destroyed (also during stack unwinding), so an error that
// leaves a scope never leaves a cell borrowed for ever. Guards are move-only. A guard keeps the
// value alive: dropping every `SharedCell` handle while a guard exists is safe, the value goes when
// the guard goes. Never hold a guard across a call that may run a script handler which needs the
// same cell; re-borrow after the call instead.
//
// A lent guard (`try_lend()` / `try_lend_mut()`) follows the same rules but takes no share of the
// value: it must not outlive the handle it came from. Script natives use these on their handle
// arguments, which outlive the call.
//
// Not thread-safe: the borrow state is a plain counter. A cell and its guards stay on the thread
// that created them (the handle count itself is a std::shared_ptr's).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kest {

class BorrowError : public std::runtime_error {
public:
    enum class Kind {
        AlreadyMutablyBorrowed,  // a shared or exclusive borrow was asked while an exclusive one is held
        AlreadyBorrowed,         // an exclusive borrow was asked while shared borrows are held
        Empty,                   // the handle holds no cell (default-constructed or moved from)
    };

    explicit BorrowError(Kind kind) : std::runtime_error(text_of(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

    static const char* text_of(Kind kind) {
        switch (kind) {
            case Kind::AlreadyMutablyBorrowed: return "already mutably borrowed";
            case Kind::AlreadyBorrowed: return "already borrowed";
            case Kind::Empty: return "empty shared cell";
        }
        return "borrow error";
    }

private:
    Kind kind_;
};

// A guard or the reason it could not be taken.
template <class Guard>
class Borrowed {
public:
    Borrowed(Guard g) : v_(std::in_place_index<0>, std::move(g)) {}
    Borrowed(BorrowError e) : v_(std::in_place_index<1>, std::move(e)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    // The guard; throws the BorrowError when there is none.
    Guard& value() & {
        if (auto* e = std::get_if<1>(&v_)) throw *e;
        return std::get<0>(v_);
    }
    // By value, so that no reference into a temporary result can outlive it.
    Guard value() && { return std::move(value()); }
    // Only valid when !ok().
    const BorrowError& error() const { return std::get<1>(v_); }

private:
    std::variant<Guard, BorrowError> v_;
};

template <class T>
class SharedCell;
template <class T>
class WeakCell;

// Where a cell's value stands: which cell (a number never given to another) and how many
// exclusive borrows it has given. The same version at two moments means the value did not change
// in between.
struct CellVersion {
    std::uint64_t cell = 0;  // 0: an empty handle
    std::uint64_t writes = 0;
    bool operator==(const CellVersion&) const = default;
};

namespace cell_detail {
inline std::atomic<std::uint64_t> next_cell{1};

template <class T>
struct Box {
    template <class... A>
    explicit Box(A&&... args) : value(std::forward<A>(args)...) {}
    T value;
    const std::uint64_t serial = next_cell.fetch_add(1, std::memory_order_relaxed);
    // > 0: that many shared borrows; -1: one exclusive borrow; 0: free.
    std::int64_t state = 0;
    std::uint64_t writes = 0;  // exclusive borrows given so far
};
}  // namespace cell_detail

// Shared (read) borrow.
template <class T>
class Ref {
public:
    Ref(Ref&& o) noexcept : box_(std::move(o.box_)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            release();
            box_ = std::move(o.box_);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { release(); }

    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }
    const T& get() const { return box_->value; }

private:
    friend class SharedCell<T>;
    explicit Ref(std::shared_ptr<cell_detail::Box<T>> box) : box_(std::move(box)) { ++box_->state; }
    void release() {
        if (box_) {
            --box_->state;
            box_.reset();
        }
    }
    std::shared_ptr<cell_detail::Box<T>> box_;
};

// Exclusive (write) borrow.
template <class T>
class RefMut {
public:
    RefMut(RefMut&& o) noexcept : box_(std::move(o.box_)) {}
    RefMut& operator=(RefMut&& o) noexcept {
        if (this != &o) {
            release();
            box_ = std::move(o.box_);
        }
        return *this;
    }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    ~RefMut() { release(); }

    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }
    T& get() const { return box_->value; }

private:
    friend class SharedCell<T>;
    explicit RefMut(std::shared_ptr<cell_detail::Box<T>> box) : box_(std::move(box)) {
        box_->state = -1;
        ++box_->writes;
    }
    void release() {
        if (box_) {
            box_->state = 0;
            box_.reset();
        }
    }
    std::shared_ptr<cell_detail::Box<T>> box_;
};

// Borrows that take no share of the value (see SharedCell::try_lend): a counter and nothing more.
template <class T>
class LentRef {
public:
    LentRef(LentRef&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    LentRef& operator=(LentRef&&) = delete;
    LentRef(const LentRef&) = delete;
    ~LentRef() {
        if (box_) --box_->state;
    }
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }

private:
    friend class SharedCell<T>;
    explicit LentRef(cell_detail::Box<T>* box) : box_(box) { ++box_->state; }
    cell_detail::Box<T>* box_;
};

template <class T>
class LentRefMut {
public:
    LentRefMut(LentRefMut&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    LentRefMut& operator=(LentRefMut&&) = delete;
    LentRefMut(const LentRefMut&) = delete;
    ~LentRefMut() {
        if (box_) box_->state = 0;
    }
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }

private:
    friend class SharedCell<T>;
    explicit LentRefMut(cell_detail::Box<T>* box) : box_(box) {
        box_->state = -1;
        ++box_->writes;
    }
    cell_detail::Box<T>* box_;
};

template <class T>
class SharedCell {
public:
    // An empty handle; every borrow of it fails with Kind::Empty.
    SharedCell() = default;

    // A new cell holding T constructed from the arguments.
    template <class... A>
    static SharedCell make(A&&... args) {
        return SharedCell(std::make_shared<cell_detail::Box<T>>(std::forward<A>(args)...));
    }

    Borrowed<Ref<T>> try_borrow() const {
        if (auto why = conflict(false)) return BorrowError(*why);
        return Ref<T>(box_);
    }
    Borrowed<RefMut<T>> try_borrow_mut() const {
        if (auto why = conflict(true)) return BorrowError(*why);
        return RefMut<T>(box_);
    }
    // As try_borrow / try_borrow_mut, for a borrow that this handle outlives (a script native's
    // handle argument outlives the call): the handle's share keeps the value, so the guard takes
    // none of its own.
    Borrowed<LentRef<T>> try_lend() const {
        if (auto why = conflict(false)) return BorrowError(*why);
        return LentRef<T>(box_.get());
    }
    Borrowed<LentRefMut<T>> try_lend_mut() const {
        if (auto why = conflict(true)) return BorrowError(*why);
        return LentRefMut<T>(box_.get());
    }
    // As the try_ forms, throwing BorrowError on a conflict.
    Ref<T> borrow() const { return try_borrow().value(); }
    RefMut<T> borrow_mut() const { return try_borrow_mut().value(); }
    LentRef<T> lend() const { return try_lend().value(); }

    bool is_borrowed() const { return box_ && box_->state != 0; }
    bool is_mutably_borrowed() const { return box_ && box_->state < 0; }
    CellVersion version() const { return box_ ? CellVersion{box_->serial, box_->writes} : CellVersion{}; }

    // True when both handles share one cell (identity, not value equality).
    bool same_cell(const SharedCell& o) const { return box_ == o.box_; }
    explicit operator bool() const { return box_ != nullptr; }
    long use_count() const { return box_.use_count(); }

    WeakCell<T> downgrade() const { return WeakCell<T>(box_); }

private:
    friend class WeakCell<T>;
    explicit SharedCell(std::shared_ptr<cell_detail::Box<T>> box) : box_(std::move(box)) {}

    // Why a borrow (an exclusive one when `exclusive`) cannot be taken now, if it cannot.
    std::optional<BorrowError::Kind> conflict(bool exclusive) const {
        if (!box_) return BorrowError::Kind::Empty;
        if (box_->state < 0) return BorrowError::Kind::AlreadyMutablyBorrowed;
        if (exclusive && box_->state > 0) return BorrowError::Kind::AlreadyBorrowed;
        return std::nullopt;
    }
    std::shared_ptr<cell_detail::Box<T>> box_;
};

// A non-owning handle; upgrade() gives an empty SharedCell once the value is gone.
template <class T>
class WeakCell {
public:
    WeakCell() = default;
    SharedCell<T> upgrade() const { return SharedCell<T>(box_.lock()); }
    bool expired() const { return box_.expired(); }

private:
    friend class SharedCell<T>;
    explicit WeakCell(const std::shared_ptr<cell_detail::Box<T>>& box) : box_(box) {}
    std::weak_ptr<cell_detail::Box<T>> box_;
};

}  // namespace kest
