/*
 * Reads MPEG audio files and decodes them with mpg123 into shared 16-bit sample data, which
 * `Sound` plays through the player it carries. `load_sound` chains `read_sound_file`, a
 * size-capped whole-file read, with `decode_sound`. The decoder pulls bytes through a custom
 * reader over a `MemoryStream` instead of a file descriptor. The decoded-length cap is checked
 * before each block is appended, so the sample buffer never grows past it.
 */
#include "assets/sound.hpp"

#include "util/file_read.hpp"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kest {
namespace {

// An in-memory file for mpg123's reader: reading the whole stream this way (rather than feeding
// it) lets the decoder see the end of the data and use the encoder's length tag.
struct MemoryStream {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// `n` is clamped to the bytes left, so `position` never passes the end. A return of 0 is end of
// stream for mpg123. Example: size 100, position 90, count 64 gives n = 10, then position 100.
ssize_t memory_read(void* handle, void* out, size_t count) {
    auto* s = static_cast<MemoryStream*>(handle);
    const std::size_t n = std::min(count, s->bytes.size() - s->position);
    if (n > 0) std::memcpy(out, s->bytes.data() + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
}

// Refuses any target outside [0, size] with -1; seeking exactly to the end is allowed. Example:
// 100 bytes, SEEK_END with offset -10 gives position 90.
off_t memory_seek(void* handle, off_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<off_t>(s->position);
    else if (whence == SEEK_END) base = static_cast<off_t>(s->bytes.size());
    else if (whence != SEEK_SET) return -1;
    const off_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > s->bytes.size()) return -1;
    s->position = static_cast<std::size_t>(target);
    return target;
}

// Closes the stream before deleting the handle; every return from `decode_sound` after the handle
// exists goes through this.
struct Mpg123Deleter {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> read_sound_file(const std::string& path,
                                                                     const SoundLimits& limits) {
    auto bytes = read_regular_file(path, limits.max_file_bytes);
    // Only the error gets the path prefix; on success the read result is returned as it is.
    if (auto* why = std::get_if<std::string>(&bytes)) return "Failed to load sound '" + path + "'. Error: " + *why;
    return bytes;
}

std::variant<SoundHandle, std::string> decode_sound(std::span<const std::uint8_t> bytes, const SoundLimits& limits) {
    if (bytes.empty()) return std::string("The sound file is empty");
    // `decode_sound` is public and takes bytes from any caller, so the file-size cap is checked
    // again here.
    if (bytes.size() > limits.max_file_bytes) return std::string("The sound file is too large");

    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, Mpg123Deleter> mh(mpg123_new(nullptr, &err));
    if (!mh) return std::string("MPEG audio decoder unavailable: ") + mpg123_plain_strerror(err);
    // QUIET keeps mpg123's own messages off the console; the error text is built from
    // `mpg123_strerror` instead.
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Only 16-bit output, at whatever rate and channel count the stream has.
    mpg123_format_none(mh.get());
    const long* rates = nullptr;
    size_t rate_count = 0;
    // Every rate the library supports is allowed, with mono or stereo, but only signed 16-bit
    // output. The decoder therefore never resamples, and the format check below should only ever
    // meet S16.
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i) {
        mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }

    MemoryStream stream{bytes, 0};
    if (mpg123_replace_reader_handle(mh.get(), memory_read, memory_seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh.get(), &stream) != MPG123_OK) {
        return std::string("Not readable as MPEG audio: ") + mpg123_strerror(mh.get());
    }

    auto data = std::make_shared<StaticSoundData>();
    // The cap counts samples, not bytes: 128 MiB / 2 = 67,108,864 interleaved samples.
    const std::uint64_t max_samples = limits.max_decoded_bytes / sizeof(std::int16_t);
    // One read gives at most 64 KiB, which is 32,768 samples.
    std::vector<unsigned char> block(64 * 1024);
    bool have_format = false;
    for (;;) {
        size_t done = 0;
        const int rc = mpg123_read(mh.get(), block.data(), block.size(), &done);
        // The first format event sets the rate and channel count. Any later one must repeat them,
        // because all samples go into one interleaved buffer with a single rate.
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh.get(), &rate, &channels, &encoding);
            if (encoding != MPG123_ENC_SIGNED_16 || (channels != 1 && channels != 2) || rate <= 0) {
                return std::string("Unsupported MPEG audio format");
            }
            if (have_format && (data->sample_rate != static_cast<std::uint32_t>(rate) || data->channels != channels)) {
                return std::string("The sound changes its sample rate or channel count midway");
            }
            data->sample_rate = static_cast<std::uint32_t>(rate);
            data->channels = static_cast<std::uint16_t>(channels);
            have_format = true;
        }
        if (done > 0) {
            const std::size_t samples = done / sizeof(std::int16_t);
            // Checked before inserting, so memory never passes the cap. Example: 67,100,000
            // samples held plus a full block of 32,768 exceeds 67,108,864 and is refused.
            if (data->samples.size() + samples > max_samples) {
                return "The decoded sound is too long (more than " + std::to_string(limits.max_decoded_bytes) +
                       " bytes)";
            }
            // The block holds native-endian S16 output; `done / 2` drops any odd trailing byte.
            const auto* first = reinterpret_cast<const std::int16_t*>(block.data());
            data->samples.insert(data->samples.end(), first, first + samples);
        }
        // `MPG123_DONE` can arrive with a last chunk of data, which has already been appended
        // above.
        if (rc == MPG123_DONE) break;
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            // Whatever decoded before a broken frame at the end is kept; a stream that breaks
            // before any audio is not a sound.
            if (!data->samples.empty()) break;
            // An error before any samples (a failed read that still yields no audio) rejects the
            // whole file.
            return std::string("Not readable as MPEG audio: ") + mpg123_strerror(mh.get());
        }
    }
    // A stream that never announced a format, or that decoded no whole frame, is refused.
    if (!have_format || data->frames() == 0) return std::string("No MPEG audio frames found");
    // Trims the buffer to whole frames as `frames()` counts them. `shrink_to_fit` then frees the
    // spare capacity left from the repeated inserts.
    data->samples.resize(data->frames() * data->channels);
    data->samples.shrink_to_fit();
    return SoundHandle(std::move(data));
}

// The player gets the shared data handle, so the decoded samples are not copied per play.
void Sound::play(const std::string& track) const { player.borrow_mut()->play(track, data); }

bool Sound::play_oneshot_3d(EntityId entity, const std::string& track, const glm::dvec3& position,
                            double min_distance, double max_distance) const {
    return player.borrow_mut()->play_oneshot_3d(entity, track, position, data, min_distance, max_distance);
}

// Neither error text is wrapped again: the read error already names the path, and the decode error
// is passed on bare.
std::variant<Sound, std::string> load_sound(SoundIdentifier identifier, std::string name, const std::string& path,
                                            AudioPlayerCell player, const SoundLimits& limits) {
    auto bytes = read_sound_file(path, limits);
    if (auto* error = std::get_if<std::string>(&bytes)) return std::move(*error);
    auto decoded = decode_sound(std::get<std::vector<std::uint8_t>>(bytes), limits);
    if (auto* error = std::get_if<std::string>(&decoded)) return std::move(*error);
    return Sound{std::move(std::get<SoundHandle>(decoded)), std::move(identifier), std::move(name), std::move(player)};
}

// Copies the builder's identifier and name, and uses its stored path as is.
std::variant<Sound, std::string> load_sound(const SoundBuilder& builder, AudioPlayerCell player,
                                            const SoundLimits& limits) {
    return load_sound(builder.identifier, builder.name, builder.path, std::move(player), limits);
}

}  // namespace kest
