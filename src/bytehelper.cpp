/*
 * Implements the stdio-backed file reader and writer and the thread-local stack of cut reports.
 * Every failure is kept in `failed_` or reported by the return value, and no exception is thrown.
 */
#include "bytehelper.hpp"

#include <unistd.h>

namespace kest {

// If `fopen` fails, `file_` stays null: `is_open` reports it and every later write fails.
FileWriter::FileWriter(const std::filesystem::path& path) { file_ = std::fopen(path.c_str(), "wb"); }

FileWriter::~FileWriter() { close(); }

bool FileWriter::write_bytes(std::span<const std::uint8_t> bytes) {
    if (!file_) {
        failed_ = true;
        return false;
    }
    if (bytes.empty()) return true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        failed_ = true;
        return false;
    }
    return true;
}

bool FileWriter::flush_and_sync() {
    if (!file_) return false;
    // Both steps run even when the flush fails. `failed_` is sticky, so a failed earlier write
    // also makes this return false.
    if (std::fflush(file_) != 0) failed_ = true;
    if (::fsync(::fileno(file_)) != 0) failed_ = true;
    return !failed_;
}

void FileWriter::close() {
    if (file_) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
}

FileReader::FileReader(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // If the size cannot be read it counts as 0. `read_exact` then raises `size_` to the position,
    // so `remaining()` never wraps.
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

FileReader::~FileReader() {
    if (file_) std::fclose(file_);
}

void FileReader::skip_to_end() {
    if (file_) std::fseek(file_, 0, SEEK_END);
    position_ = size_;
}

bool FileReader::read_exact(std::span<std::uint8_t> out) {
    if (!file_) return false;
    if (out.empty()) return true;
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    position_ += got;
    if (position_ > size_) size_ = position_;
    return got == out.size();
}

namespace {
// Points to the innermost open report on this thread. Each constructor pushes itself and each
// destructor restores the outer one, so reports must end in reverse order.
thread_local CutReport* t_open_report = nullptr;
constexpr std::size_t kKeptCuts = 3;
constexpr std::size_t kPreviewBytes = 32;
}  // namespace

CutReport::CutReport() : outer_(t_open_report) { t_open_report = this; }

CutReport::~CutReport() { t_open_report = outer_; }

void CutReport::note(std::string what) {
    CutReport* report = t_open_report;
    if (!report) return;
    // Only the first three descriptions are kept, but `count_` counts every cut.
    if (report->cuts_.size() < kKeptCuts) report->cuts_.push_back(std::move(what));
    ++report->count_;
}

std::string CutReport::describe_text(std::string_view text, std::size_t limit) {
    std::size_t n = std::min(text.size(), kPreviewBytes);
    while (n > 0 && n < text.size() && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    std::string preview;
    for (char c : text.substr(0, n)) preview += (c >= 0 && c < 0x20) || c == 0x7F ? '?' : c;
    return "a text of " + std::to_string(text.size()) + " bytes, at most " + std::to_string(limit) + " fit: '" +
           preview + (n < text.size() ? "...'" : "'");
}

std::string CutReport::summary() const {
    std::string out;
    for (const auto& cut : cuts_) out += (out.empty() ? "" : "; ") + cut;
    // For example, five cuts give three descriptions followed by "; and 2 more".
    if (count_ > cuts_.size()) out += "; and " + std::to_string(count_ - cuts_.size()) + " more";
    return out;
}

}  // namespace kest
