#pragma once
// Binary primitives of every record the game stores or transfers in its own form: little-endian
// fixed-width numbers, short (1-byte length) and long (8-byte length) strings, record varints,
// locations and float vectors. Records are plain concatenations of these; there is no framing.
//
// Writers: ByteListWriter (append), ByteCursorWriter (write at a position that advances) and
// FileWriter (buffered file) produce identical bytes. Readers: ByteCursorReader and FileReader
// behave alike; every read returns the value or nothing. A reader knows how many bytes remain,
// so record readers bound every length or count against the data before allocating.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "util/reserved_bytes.hpp"
#include "util/utf8.hpp"

namespace kest {

// A whole-voxel position; also used for chunk locations and chunk-local positions.
struct Location3 {
    std::int64_t x = 0, y = 0, z = 0;
    friend bool operator==(const Location3&, const Location3&) = default;
};

class ByteListWriter {
public:
    bool write_bytes(std::span<const std::uint8_t> bytes) {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return true;
    }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::vector<std::uint8_t> take() { return std::move(data_); }
    // Empties the list and keeps its storage, for a writer reused record after record.
    void clear() { data_.clear(); }

private:
    std::vector<std::uint8_t> data_;
};

// Appends to a list the caller owns.
class AppendingWriter {
public:
    explicit AppendingWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    bool write_bytes(std::span<const std::uint8_t> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
};

class ByteCursorWriter {
public:
    bool write_bytes(std::span<const std::uint8_t> bytes) {
        // Overwrite what lies ahead of the cursor, append the rest.
        const std::size_t overlap = std::min(bytes.size(), data_.size() - position_);
        std::copy_n(bytes.begin(), overlap, data_.begin() + static_cast<std::ptrdiff_t>(position_));
        data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overlap), bytes.end());
        position_ += bytes.size();
        return true;
    }
    std::size_t position() const { return position_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::vector<std::uint8_t> take() {
        position_ = 0;
        return std::move(data_);
    }

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
};

// Buffered file writer. A failed write returns false; the caller learns of it at flush().
class FileWriter {
public:
    explicit FileWriter(const std::filesystem::path& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    bool is_open() const { return file_ != nullptr; }
    bool write_bytes(std::span<const std::uint8_t> bytes);
    // Flushes the buffer and the file to the disk (fsync); false if any write failed.
    bool flush_and_sync();
    bool failed() const { return failed_; }
    void close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// Reads bytes it holds (a vector, or reserved room that it gives back as it reads) or bytes
// held elsewhere that outlive it.
class ByteCursorReader {
public:
    ByteCursorReader() = default;
    explicit ByteCursorReader(std::vector<std::uint8_t> data) : owned_(std::move(data)), bytes_(owned_) {}
    static ByteCursorReader taking(ReservedBytes bytes) {
        ByteCursorReader r;
        r.reserved_ = std::move(bytes);
        r.bytes_ = r.reserved_.bytes();
        return r;
    }
    static ByteCursorReader viewing(std::span<const std::uint8_t> bytes) {
        ByteCursorReader r;
        r.bytes_ = bytes;
        return r;
    }
    // Moving keeps the bytes where they are; a copy would have to view its own.
    ByteCursorReader(ByteCursorReader&& other) noexcept
        : owned_(std::move(other.owned_)),
          reserved_(std::move(other.reserved_)),
          bytes_(std::exchange(other.bytes_, {})),
          position_(std::exchange(other.position_, 0)) {}
    ByteCursorReader& operator=(ByteCursorReader&&) = delete;

    bool read_exact(std::span<std::uint8_t> out) {
        if (out.empty()) return true;
        if (out.size() > remaining()) {
            position_ = bytes_.size();  // a failed read leaves the cursor at the end
            return false;
        }
        std::memcpy(out.data(), bytes_.data() + position_, out.size());
        position_ += out.size();
        return true;
    }
    std::size_t remaining() const { return bytes_.size() - position_; }
    std::size_t position() const { return position_; }
    // Where every failed read leaves the reader: later reads fail too.
    void skip_to_end() { position_ = bytes_.size(); }
    // For readers that parse many small fields in place: the bytes not read yet, and a step past
    // `n` of them (at most remaining()).
    std::span<const std::uint8_t> unread() const { return bytes_.subspan(position_); }
    void advance(std::size_t n) { position_ += std::min(n, remaining()); }
    // Says the bytes read so far are done with: reserved room gives their memory back (a few MiB
    // at a time), so that a world read from a download does not hold both the download and what
    // it became.
    void let_go_read() { reserved_.let_go_front(position_); }

private:
    std::vector<std::uint8_t> owned_;
    ReservedBytes reserved_;
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Buffered file reader; remaining() is the file size less what has been consumed.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool is_open() const { return file_ != nullptr; }
    bool read_exact(std::span<std::uint8_t> out);
    std::size_t remaining() const { return size_ - position_; }
    // Consumes the rest of the file without reading it into memory.
    void skip_to_end();
    // Nothing to give back: the file is read through a buffer.
    void let_go_read() {}

private:
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
};

// What the record writers on this thread had to cut to fit their format while a report is open:
// short strings over 255 bytes, short metadata maps over 255 entries, item quantities of 2^28 or
// more. A writer still writes a form that reads back, and returns false; a caller that must not
// lose data (the world save) opens a report around its writes and refuses to go on when the
// report holds anything. Reports nest; a cut goes to the innermost one.
class CutReport {
public:
    CutReport();
    ~CutReport();
    CutReport(const CutReport&) = delete;
    CutReport& operator=(const CutReport&) = delete;

    bool empty() const { return count_ == 0; }
    std::size_t count() const { return count_; }
    // The first few cuts, one description each.
    const std::vector<std::string>& cuts() const { return cuts_; }
    // "a text of 300 bytes, at most 255 fit: 'aaaa...'" and, past the first three, "and 2 more".
    std::string summary() const;

    // Notes a cut in the open report, if any.
    static void note(std::string what);
    // The description of a text that does not fit in `limit` bytes, with its beginning.
    static std::string describe_text(std::string_view text, std::size_t limit);

private:
    CutReport* outer_;
    std::vector<std::string> cuts_;
    std::size_t count_ = 0;
};

namespace bytehelper {

// Narrowing f64 to f32 relies on IEEE-754 rounding to nearest (and to infinity past the range).
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

template <typename W>
bool write_raw(W& w, std::span<const std::uint8_t> bytes) {
    return w.write_bytes(bytes);
}

template <typename T, typename W>
bool write_le(W& w, T value) {
    static_assert(std::endian::native == std::endian::little);
    std::array<std::uint8_t, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(T));
    return w.write_bytes(bytes);
}

template <typename T, typename R>
std::optional<T> read_le(R& r) {
    std::array<std::uint8_t, sizeof(T)> bytes;
    if (!r.read_exact(bytes)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

template <typename W> bool write_u8(W& w, std::uint8_t v) { return write_le(w, v); }
template <typename W> bool write_u16(W& w, std::uint16_t v) { return write_le(w, v); }
template <typename W> bool write_u32(W& w, std::uint32_t v) { return write_le(w, v); }
template <typename W> bool write_u64(W& w, std::uint64_t v) { return write_le(w, v); }
template <typename W> bool write_i64(W& w, std::int64_t v) { return write_le(w, v); }
template <typename W> bool write_f32(W& w, float v) { return write_le(w, v); }
template <typename W> bool write_f64(W& w, double v) { return write_le(w, v); }

template <typename R> std::optional<std::uint8_t> read_u8(R& r) { return read_le<std::uint8_t>(r); }
template <typename R> std::optional<std::uint16_t> read_u16(R& r) { return read_le<std::uint16_t>(r); }
template <typename R> std::optional<std::uint32_t> read_u32(R& r) { return read_le<std::uint32_t>(r); }
template <typename R> std::optional<std::uint64_t> read_u64(R& r) { return read_le<std::uint64_t>(r); }
template <typename R> std::optional<std::int64_t> read_i64(R& r) { return read_le<std::int64_t>(r); }
template <typename R> std::optional<float> read_f32(R& r) { return read_le<float>(r); }
template <typename R> std::optional<double> read_f64(R& r) { return read_le<double>(r); }

// Record varint: 1 to 4 bytes for values below 2^28. Larger values cannot be stored; their low
// 28 bits are written so that no reader ever sees a fifth byte.
template <typename W>
bool write_var_u32(W& w, std::uint32_t v) {
    std::array<std::uint8_t, 4> bytes;
    std::size_t n = 0;
    for (; n < 3 && v >= 0x80; ++n, v >>= 7) bytes[n] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
    bytes[n] = static_cast<std::uint8_t>(n == 3 ? (v & 0x7F) : v);
    ++n;
    return w.write_bytes(std::span(bytes.data(), n));
}

// The fourth byte ends the value whatever its high bit.
template <typename R>
std::optional<std::uint32_t> read_var_u32(R& r) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = read_u8(r);
        if (!b) return std::nullopt;
        value |= std::uint32_t(*b & 0x7F) << (7 * i);
        if (!(*b & 0x80)) break;
    }
    return value;
}

template <typename W>
bool write_location(W& w, const Location3& l) {
    bool ok = write_i64(w, l.x);
    ok &= write_i64(w, l.y);
    ok &= write_i64(w, l.z);
    return ok;
}

template <typename R>
std::optional<Location3> read_location(R& r) {
    std::array<std::uint8_t, 24> bytes;
    if (!r.read_exact(bytes)) return std::nullopt;
    Location3 l;
    std::memcpy(&l.x, bytes.data(), 8);
    std::memcpy(&l.y, bytes.data() + 8, 8);
    std::memcpy(&l.z, bytes.data() + 16, 8);
    return l;
}

template <typename W>
bool write_vec2_f32(W& w, glm::dvec2 v) {
    bool ok = write_f32(w, static_cast<float>(v.x));
    ok &= write_f32(w, static_cast<float>(v.y));
    return ok;
}

template <typename R>
std::optional<glm::dvec2> read_vec2_f32(R& r) {
    std::array<std::uint8_t, 8> bytes;
    if (!r.read_exact(bytes)) return std::nullopt;
    float x, y;
    std::memcpy(&x, bytes.data(), 4);
    std::memcpy(&y, bytes.data() + 4, 4);
    return glm::dvec2(x, y);
}

template <typename W>
bool write_vec3_f32(W& w, glm::dvec3 v) {
    bool ok = write_f32(w, static_cast<float>(v.x));
    ok &= write_f32(w, static_cast<float>(v.y));
    ok &= write_f32(w, static_cast<float>(v.z));
    return ok;
}

template <typename R>
std::optional<glm::dvec3> read_vec3_f32(R& r) {
    std::array<std::uint8_t, 12> bytes;
    if (!r.read_exact(bytes)) return std::nullopt;
    float v[3];
    std::memcpy(v, bytes.data(), 12);
    return glm::dvec3(v[0], v[1], v[2]);
}

template <typename W>
bool write_vec3_f64(W& w, glm::dvec3 v) {
    bool ok = write_f64(w, v.x);
    ok &= write_f64(w, v.y);
    ok &= write_f64(w, v.z);
    return ok;
}

template <typename R>
std::optional<glm::dvec3> read_vec3_f64(R& r) {
    std::array<std::uint8_t, 24> bytes;
    if (!r.read_exact(bytes)) return std::nullopt;
    double v[3];
    std::memcpy(v, bytes.data(), 24);
    return glm::dvec3(v[0], v[1], v[2]);
}

// Short string: one length byte (0-255) and the UTF-8 bytes. A longer text cannot be stored: it
// is cut at the last whole character that fits, so that the stream still reads back, the cut is
// noted in the open CutReport and false is returned.
template <typename W>
bool write_short_string(W& w, std::string_view text) {
    const std::size_t n = utf8_prefix_length(text, 255);
    const bool cut = n < text.size();
    if (cut) CutReport::note(CutReport::describe_text(text, 255));
    bool ok = write_u8(w, static_cast<std::uint8_t>(n));
    ok &= w.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
    return ok && !cut;
}

template <typename W>
bool write_string(W& w, std::string_view text) {
    bool ok = write_u64(w, text.size());
    ok &= w.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return ok;
}

// Reads exactly n bytes of UTF-8 text; the length is bounded by what remains before allocating.
// Every failure leaves the reader at the end of its data, as a failed read does.
template <typename R>
std::optional<std::string> read_text_bytes(R& r, std::uint64_t n) {
    if (n > r.remaining()) {
        r.skip_to_end();
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    if (!r.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) return std::nullopt;
    if (!is_valid_utf8(text)) {
        r.skip_to_end();
        return std::nullopt;
    }
    return text;
}

template <typename R>
std::optional<std::string> read_short_string(R& r) {
    auto n = read_u8(r);
    if (!n) return std::nullopt;
    return read_text_bytes(r, *n);
}

template <typename R>
std::optional<std::string> read_string(R& r) {
    auto n = read_u64(r);
    if (!n) return std::nullopt;
    return read_text_bytes(r, *n);
}

}  // namespace bytehelper
}  // namespace kest
