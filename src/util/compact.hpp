/*
 * Writer appends each value to a growing byte vector, and Reader walks a span it does not own with
 * a cursor, so the bytes must outlive the Reader. Nothing tags a value's type, so values must be
 * read back in the order and kinds they were written. Each read gives nullopt on short or
 * malformed input, and the cursor may already have moved past bytes it consumed, so a failed
 * message should be dropped whole.
 */
#pragma once
// The compact binary encoding of network messages: LEB128 varints for unsigned integers, zigzag
// varints for signed ones, lengths as varints. Readers bound every length by the bytes left.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kest::compact {

class Writer {
public:
    void u8(std::uint8_t v) { data_.push_back(v); }
    // Seven bits per byte, low bits first, with the high bit marking that more follow: 300 (0x12C)
    // becomes 0xAC then 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            data_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        data_.push_back(static_cast<std::uint8_t>(v));
    }
    void zigzag(std::int64_t v) {
        // v >> 63 is all ones for a negative value and zero otherwise, so small magnitudes stay
        // short: 0→0, -1→1, 1→2, -2→3.
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void boolean(bool b) { u8(b ? 1 : 0); }
    void f32(float v) {
        std::uint8_t b[4];
        // The bytes go out in host order, and Reader::f32 copies them back the same way.
        std::memcpy(b, &v, 4);
        data_.insert(data_.end(), b, b + 4);
    }
    void bytes(std::span<const std::uint8_t> b) {
        varint(b.size());
        data_.insert(data_.end(), b.begin(), b.end());
    }
    void string(std::string_view s) {
        bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::vector<std::uint8_t> take() { return std::move(data_); }

private:
    std::vector<std::uint8_t> data_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::optional<std::uint8_t> u8() {
        if (pos_ >= data_.size()) return std::nullopt;
        return data_[pos_++];
    }
    // At most ten bytes; bits beyond 64 make the read fail.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            auto b = u8();
            if (!b) return std::nullopt;
            // The tenth byte starts at bit 63, so only its lowest bit fits; any of bits 1 to 6
            // would overflow. A set continuation bit here still fails below, after the loop.
            if (shift == 63 && (*b & 0x7E)) return std::nullopt;
            v |= std::uint64_t(*b & 0x7F) << shift;
            if (!(*b & 0x80)) return v;
        }
        return std::nullopt;
    }
    // An enumeration index: at most five bytes and at most 32 bits.
    std::optional<std::uint32_t> varint32() {
        std::uint32_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            auto b = u8();
            if (!b) return std::nullopt;
            // The fifth byte starts at bit 28, so only its low four bits fit; the mask also
            // catches the continuation bit, so this byte must end the value.
            if (shift == 28 && (*b & 0xF0)) return std::nullopt;
            v |= std::uint32_t(*b & 0x7F) << shift;
            if (!(*b & 0x80)) return v;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> zigzag() {
        auto u = varint();
        if (!u) return std::nullopt;
        // ~(u & 1) + 1 is zero for even u and all ones for odd u: 3 gives 1 ^ all ones = -2.
        return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
    }
    std::optional<bool> boolean() {
        auto b = u8();
        // Any byte other than 0 or 1 fails rather than reading as true.
        if (!b || *b > 1) return std::nullopt;
        return *b == 1;
    }
    std::optional<float> f32() {
        if (remaining() < 4) return std::nullopt;
        float v;
        std::memcpy(&v, data_.data() + pos_, 4);
        pos_ += 4;
        return v;
    }
    std::optional<std::vector<std::uint8_t>> bytes() {
        auto in_place = bytes_in_place();
        if (!in_place) return std::nullopt;
        return std::vector<std::uint8_t>(in_place->begin(), in_place->end());
    }
    std::optional<std::string> string();
    // pos_ only advances by what was checked against the span, so this never underflows.
    std::size_t remaining() const { return data_.size() - pos_; }

private:
    // The bytes of a byte sequence where they lie, so that a text is copied once.
    std::optional<std::span<const std::uint8_t>> bytes_in_place() {
        auto n = varint();
        // The claimed length is compared with the bytes left before anything is copied: with 5
        // bytes left, a length of 6 fails.
        if (!n || *n > remaining()) return std::nullopt;
        const auto out = data_.subspan(pos_, static_cast<std::size_t>(*n));
        pos_ += out.size();
        return out;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace kest::compact
