/*
 * Backs ReservedBytes with an anonymous private mapping made with MAP_NORESERVE, so reserving
 * costs address space until bytes are written. Appends copy into the fixed mapping, let_go_front
 * hands whole front pages back with madvise, and moves and destruction unmap it. Copies reserve
 * fresh room of exactly the source's size.
 */
#include "util/reserved_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace kest {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

// Zero capacity maps nothing: the result has a null base, and appending anything non-empty fails
// because no room is left.
std::variant<ReservedBytes, std::string> ReservedBytes::reserve(std::size_t capacity) {
    ReservedBytes room;
    if (capacity == 0) return room;
    void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return std::string(std::strerror(errno));
    room.base_ = static_cast<std::uint8_t*>(at);
    room.capacity_ = capacity;
    return room;
}

ReservedBytes::ReservedBytes(std::span<const std::uint8_t> bytes) {
    auto room = reserve(bytes.size());
    // reserve reports failure as text; here it becomes std::bad_alloc, as the header promises.
    if (!std::holds_alternative<ReservedBytes>(room)) throw std::bad_alloc();
    *this = std::get<ReservedBytes>(std::move(room));
    append(bytes);
}

ReservedBytes& ReservedBytes::operator=(const ReservedBytes& other) {
    if (this != &other) *this = ReservedBytes(other.bytes());
    return *this;
}

ReservedBytes::ReservedBytes(ReservedBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      let_go_(std::exchange(other.let_go_, 0)) {}

ReservedBytes& ReservedBytes::operator=(ReservedBytes&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        let_go_ = std::exchange(other.let_go_, 0);
    }
    return *this;
}

ReservedBytes::~ReservedBytes() { unmap(); }

void ReservedBytes::unmap() noexcept {
    if (base_) ::munmap(base_, capacity_);
    base_ = nullptr;
}

bool ReservedBytes::append(std::span<const std::uint8_t> more) {
    // Compared as room left rather than size_ + more.size(), so a huge length cannot wrap around
    // past the check.
    if (more.size() > capacity_ - size_) return false;
    if (!more.empty()) std::memcpy(base_ + size_, more.data(), more.size());
    size_ += more.size();
    return true;
}

void ReservedBytes::let_go_front(std::size_t n) {
    // The mapping starts on a page, so whole pages end on multiples of the page size.
    const std::size_t end = std::min(n, size_) / page_size() * page_size();
    // With 4096-byte pages, n = 10000 gives end 8192; nothing is handed back until end passes
    // let_go_ by kLetGoStep.
    if (end < let_go_ + kLetGoStep) return;
    ::madvise(base_ + let_go_, end - let_go_, MADV_DONTNEED);
    let_go_ = end;
}

bool operator==(const ReservedBytes& a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
}

}  // namespace kest
