#include "bytehelper.hpp"

#include <unistd.h>

namespace kest {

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
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

FileReader::~FileReader() {
    if (file_) std::fclose(file_);
}

bool FileReader::read_exact(std::span<std::uint8_t> out) {
    if (!file_) return false;
    if (out.empty()) return true;
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    position_ += got;
    if (position_ > size_) size_ = position_;
    return got == out.size();
}

}  // namespace kest
