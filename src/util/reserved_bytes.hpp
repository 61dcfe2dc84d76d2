#pragma once
// Bytes written one after another into room reserved for all of them at once. The room is address
// space only (an anonymous private mapping the system does not count ahead): it becomes memory
// page by page as it is written, so a buffer for a large message costs what has arrived, and it
// never moves, so nothing that arrived is copied to make room.
//
//   auto room = ReservedBytes::reserve(claimed);   // fails only when the system gives no room
//   auto& body = std::get<ReservedBytes>(room);
//   body.append(piece);                            // false past the room
//   auto r = ByteCursorReader::taking(std::move(body));  // gives back what it has read
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kest {

class ReservedBytes {
public:
    ReservedBytes() noexcept = default;
    // Room for `capacity` bytes, none of them written; the system's error text when it gives none.
    static std::variant<ReservedBytes, std::string> reserve(std::size_t capacity);
    // Copies of bytes made elsewhere, in room of their size (std::bad_alloc when there is none, as
    // for a vector).
    ReservedBytes(const std::vector<std::uint8_t>& bytes) : ReservedBytes(std::span(bytes)) {}
    ReservedBytes(std::initializer_list<std::uint8_t> bytes) : ReservedBytes(std::span(bytes.begin(), bytes.size())) {}
    explicit ReservedBytes(std::span<const std::uint8_t> bytes);
    ReservedBytes(const ReservedBytes& other) : ReservedBytes(other.bytes()) {}
    ReservedBytes& operator=(const ReservedBytes& other);
    ReservedBytes(ReservedBytes&& other) noexcept;
    ReservedBytes& operator=(ReservedBytes&& other) noexcept;
    ~ReservedBytes();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* data() const { return base_; }
    const std::uint8_t* begin() const { return base_; }
    const std::uint8_t* end() const { return base_ + size_; }
    std::span<const std::uint8_t> bytes() const { return {base_, size_}; }
    operator std::span<const std::uint8_t>() const { return bytes(); }

    // Writes `more` after what was written; false, with nothing written, when it does not fit.
    bool append(std::span<const std::uint8_t> more);
    // Gives back the memory of the whole pages among the first `n` bytes once they come to
    // kLetGoStep more than were given back before: they read as zeros from then on. For a reader
    // that is done with them; it holds at most kLetGoStep of them.
    void let_go_front(std::size_t n);
    // Each give-back is a system call that makes every processor running the process forget the
    // pages, which costs far more than the pages themselves: a reader that gave back every record
    // it read spent most of its time on it.
    static constexpr std::size_t kLetGoStep = 4 * 1024 * 1024;

    friend bool operator==(const ReservedBytes& a, std::span<const std::uint8_t> b);

private:
    void unmap() noexcept;

    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::size_t let_go_ = 0;  // bytes at the front whose pages were given back
};

}  // namespace kest
