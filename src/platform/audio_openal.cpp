// The audio engine over OpenAL Soft. Every playback is one AL source; a track is a gain that the
// engine multiplies into the gain of each of its sources (main volume x track volume x fade).
// A worker thread wakes every 10 ms to move the tweens and fades, pause tracks whose fade-out
// has ended, dull spatial sounds by their distance to the listener and free finished sources and
// unused buffers. AL calls from the caller's thread and from the worker go under one mutex.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/efx.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/audio.hpp"

namespace kest {
namespace {

// OpenAL has one current context per process: every engine's AL work goes under this lock and
// makes its own context current first.
std::mutex& al_mutex() {
    // A function-local static, made on first use, so every engine and open_openal_audio_engine
    // share the one lock whatever the order of static initialisation.
    static std::mutex m;
    return m;
}

// create_track refuses once this many sub-tracks are alive.
constexpr std::size_t kMaxTracks = 256;
// OpenAL Soft mixes 256 mono sources by default; leave some for anything else in the process.
constexpr std::size_t kMaxPlaybacks = 200;
constexpr auto kWorkerPeriod = std::chrono::milliseconds(10);

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// OpenAL's low-pass filter has a fixed reference frequency of 5 kHz and takes the gain there.
// The gain a first-order low-pass at `cutoff` has at 5 kHz, relative to one at 24 kHz, stands in
// for the cutoff.
float lowpass_gain_hf(double cutoff_hz) {
    constexpr double ref = 5000.0, top = 24000.0;
    // Gain at 5 kHz of a first-order low-pass, 1/sqrt(1 + (5000/cutoff)^2), divided by the same at
    // 24 kHz, so 24 kHz maps to 1. For 2 kHz: at = 7.25, top_at is about 1.043, and the result is
    // sqrt(0.144), about 0.38.
    const double at = 1.0 + (ref / cutoff_hz) * (ref / cutoff_hz);
    const double top_at = 1.0 + (ref / top) * (ref / top);
    return static_cast<float>(std::clamp(std::sqrt(top_at / at), 0.0, 1.0));
}

class OpenAlAudioEngine final : public AudioEngine {
public:
    using Clock = AudioTween::Clock;

    // The clamped linear model, with rolloff 1 set on each spatial source, gives full gain up to
    // AL_REFERENCE_DISTANCE and silence from AL_MAX_DISTANCE, the behaviour SpatialPlacement
    // describes.
    OpenAlAudioEngine(ALCdevice* device, ALCcontext* context) : device_(device), context_(context) {
        std::lock_guard lock(al_mutex());
        make_current();
        alDistanceModel(AL_LINEAR_DISTANCE_CLAMPED);
        if (alcIsExtensionPresent(device_, "ALC_EXT_EFX")) {
            gen_filters_ = reinterpret_cast<LPALGENFILTERS>(alGetProcAddress("alGenFilters"));
            delete_filters_ = reinterpret_cast<LPALDELETEFILTERS>(alGetProcAddress("alDeleteFilters"));
            filter_i_ = reinterpret_cast<LPALFILTERI>(alGetProcAddress("alFilteri"));
            filter_f_ = reinterpret_cast<LPALFILTERF>(alGetProcAddress("alFilterf"));
            // If any of the four entry points is missing, filters are not used at all: start tests
            // only gen_filters_, so spatial sounds then play unfiltered.
            if (!gen_filters_ || !delete_filters_ || !filter_i_ || !filter_f_) gen_filters_ = nullptr;
        }
        // The thread starts while this constructor still holds the lock, so the worker's first
        // pass waits until construction has finished.
        worker_ = std::thread([this] { run_worker(); });
    }

    ~OpenAlAudioEngine() override {
        {
            std::lock_guard lock(al_mutex());
            // Set under the lock so the worker's wait predicate cannot miss it between checks.
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined before any AL object is freed, since the worker touches every source; the lock is
        // taken again afterwards for the cleanup.
        worker_.join();
        std::lock_guard lock(al_mutex());
        make_current();
        // Sources go first: each free_playback detaches its buffer, and OpenAL will not delete a
        // buffer still attached to a source.
        for (auto& [id, track] : tracks_) free_playbacks(track);
        tracks_.clear();
        for (auto& [key, buffers] : buffers_) free_buffers(buffers);
        buffers_.clear();
        if (alcGetCurrentContext() == context_) alcMakeContextCurrent(nullptr);
        alcDestroyContext(context_);
        alcCloseDevice(device_);
    }

    void set_main_volume(double decibels) override {
        std::lock_guard lock(al_mutex());
        main_gain_ = linear_gain(decibels);
        make_current();
        // Forced so each track's sources get the new product at once rather than at the worker's
        // next pass.
        for (auto& [id, track] : tracks_) apply_gain(track, Clock::now(), true);
    }

    std::optional<AudioTrackId> create_track() override {
        std::lock_guard lock(al_mutex());
        if (tracks_.size() >= kMaxTracks) return std::nullopt;
        const AudioTrackId id{next_track_++};
        tracks_.emplace(id.value, Track{});
        return id;
    }

    void destroy_track(AudioTrackId id) override {
        std::lock_guard lock(al_mutex());
        auto it = tracks_.find(id.value);
        if (it == tracks_.end()) return;
        make_current();
        // The track's sources stop at once; their buffers stay in buffers_ until reap_finished
        // sees the data expire.
        free_playbacks(it->second);
        tracks_.erase(it);
    }

    void set_track_volume(AudioTrackId id, double decibels, AudioDuration tween) override {
        std::lock_guard lock(al_mutex());
        Track* track = find(id);
        if (!track) return;
        const auto now = Clock::now();
        track->volume.move_to(linear_gain(decibels), now, tween);
        make_current();
        // Applied now with force, so a zero tween takes effect at once; longer tweens are then
        // advanced by the worker.
        apply_gain(*track, now, true);
    }

    void pause_track(AudioTrackId id, AudioDuration fade) override {
        std::lock_guard lock(al_mutex());
        Track* track = find(id);
        // A paused track ignores a second pause; one still fading out gets a new fade from its
        // present level.
        if (!track || track->paused) return;
        const auto now = Clock::now();
        track->fade.move_to(0.0, now, fade);
        track->pausing = true;
        make_current();
        // Stepping now lets a zero fade pause the sources within this call, since the fade is
        // already finished at now.
        step_track(*track, now);
    }

    void resume_track(AudioTrackId id, AudioDuration fade) override {
        std::lock_guard lock(al_mutex());
        Track* track = find(id);
        if (!track) return;
        const auto now = Clock::now();
        make_current();
        if (track->paused) {
            // Sources started while paused are still AL_INITIAL and begin here; a track that was
            // only fading out has nothing to restart and just fades back in from its current
            // level.
            for (auto& p : track->playbacks) alSourcePlay(p.source);
        }
        track->paused = false;
        track->pausing = false;
        track->fade.move_to(1.0, now, fade);
        apply_gain(*track, now, true);
    }

    bool play(AudioTrackId id, SoundHandle sound) override { return start(id, nullptr, std::move(sound)); }

    bool play_spatial(AudioTrackId id, const SpatialPlacement& placement, SoundHandle sound) override {
        return start(id, &placement, std::move(sound));
    }

    void set_listener(const glm::vec3& position, const glm::quat& orientation) override {
        std::lock_guard lock(al_mutex());
        listener_ = glm::vec3(finite_or(position.x, 0.0f), finite_or(position.y, 0.0f), finite_or(position.z, 0.0f));
        glm::vec3 at = orientation * glm::vec3(0.0f, 0.0f, -1.0f);
        glm::vec3 up = orientation * glm::vec3(0.0f, 1.0f, 0.0f);
        // Summing the six components makes any NaN or infinity show as a non-finite sum; near-zero
        // axes, as from a zero quaternion, also fall back to the default orientation.
        const bool usable = std::isfinite(at.x + at.y + at.z + up.x + up.y + up.z) &&
                            glm::length(at) > 1e-6f && glm::length(up) > 1e-6f;
        if (!usable) {
            at = glm::vec3(0.0f, 0.0f, -1.0f);
            up = glm::vec3(0.0f, 1.0f, 0.0f);
        }
        const ALfloat orient[6] = {at.x, at.y, at.z, up.x, up.y, up.z};
        make_current();
        alListener3f(AL_POSITION, listener_.x, listener_.y, listener_.z);
        alListenerfv(AL_ORIENTATION, orient);
        // The low-pass cutoff depends on the distance to the listener, so every spatial playback's
        // filter is recomputed here.
        for (auto& [tid, track] : tracks_) update_filters(track);
    }

    AudioStats stats() const override {
        std::lock_guard lock(al_mutex());
        make_current();
        AudioStats s;
        s.tracks = tracks_.size();
        s.sounds_refused = refused_;
        for (const auto& [id, track] : tracks_) {
            for (const auto& p : track.playbacks) {
                ALint state = AL_STOPPED;
                alGetSourcei(p.source, AL_SOURCE_STATE, &state);
                // A source started on a paused track never played and is AL_INITIAL, so it counts
                // as paused; stopped sources awaiting reap_finished count in neither total.
                if (state == AL_PAUSED || (state == AL_INITIAL && track.paused)) ++s.sounds_paused;
                else if (state != AL_STOPPED) ++s.sounds_playing;
            }
        }
        return s;
    }

private:
    // One AL source per started sound, removed by reap_finished once stopped or by destroying its
    // track.
    struct Playback {
        ALuint source = 0;
        ALuint filter = 0;  // 0: none
        SoundHandle sound;  // keeps the data, and so its buffer, alive while the source uses it
        bool spatial = false;
        SpatialPlacement placement;
    };
    struct Track {
        AudioTween volume{1.0};
        AudioTween fade{1.0};
        bool pausing = false;  // fading out towards a pause
        bool paused = false;
        // -1 can never equal a computed gain, which is clamped to 0 and up, so the first unforced
        // apply always writes.
        float applied_gain = -1.0f;
        std::vector<Playback> playbacks;
    };
    // Buffers cached per data address; owner tells whether the data at that address is still the
    // object that filled them, and original and mono are each made on first need.
    struct Buffers {
        std::weak_ptr<const StaticSoundData> owner;
        ALuint original = 0;
        ALuint mono = 0;
    };

    void make_current() const {
        if (alcGetCurrentContext() != context_) alcMakeContextCurrent(context_);
    }

    Track* find(AudioTrackId id) {
        auto it = tracks_.find(id.value);
        return it == tracks_.end() ? nullptr : &it->second;
    }

    std::size_t playback_count() const {
        std::size_t n = 0;
        for (const auto& [id, track] : tracks_) n += track.playbacks.size();
        return n;
    }

    bool refuse() {
        ++refused_;
        return false;
    }

    bool start(AudioTrackId id, const SpatialPlacement* placement, SoundHandle sound) {
        std::lock_guard lock(al_mutex());
        Track* track = find(id);
        if (!track || !sound || sound->frames() == 0 || sound->sample_rate == 0) return refuse();
        make_current();
        // Finished sources are reaped here only at capacity, so the count is taken again after
        // reaping.
        if (playback_count() >= kMaxPlaybacks) reap_finished();
        if (playback_count() >= kMaxPlaybacks) return refuse();
        const ALuint buffer = buffer_for(sound, placement != nullptr);
        if (buffer == 0) return refuse();

        // Clears any earlier error so the checks below see only the errors of these calls.
        alGetError();
        ALuint source = 0;
        alGenSources(1, &source);
        if (alGetError() != AL_NO_ERROR) return refuse();
        Playback p;
        p.source = source;
        p.sound = std::move(sound);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        // OpenAL's default AL_MAX_GAIN is 1, which would cut off track gains above 0 dB.
        alSourcef(source, AL_MAX_GAIN, static_cast<ALfloat>(max_linear_gain));
        if (placement) {
            p.spatial = true;
            const float min_d = std::max(finite_or(placement->min_distance, 0.0f), 0.0f);
            // min_d is made finite and not negative; max_d falls back to min_d when not finite and
            // is kept above it, so the linear range is never empty: min 5 with max 2 gives max
            // 5.001.
            const float max_d = std::max(finite_or(placement->max_distance, min_d), min_d + 0.001f);
            p.placement = SpatialPlacement{
                glm::vec3(finite_or(placement->position.x, 0.0f), finite_or(placement->position.y, 0.0f),
                          finite_or(placement->position.z, 0.0f)),
                min_d, max_d};
            alSourcei(source, AL_SOURCE_RELATIVE, AL_FALSE);
            alSource3f(source, AL_POSITION, p.placement.position.x, p.placement.position.y, p.placement.position.z);
            alSourcef(source, AL_REFERENCE_DISTANCE, min_d);
            alSourcef(source, AL_MAX_DISTANCE, max_d);
            alSourcef(source, AL_ROLLOFF_FACTOR, 1.0f);
            if (gen_filters_) {
                gen_filters_(1, &p.filter);
                filter_i_(p.filter, AL_FILTER_TYPE, AL_FILTER_LOWPASS);
                // Starts as pass-through; update_filter sets the distance-based high-frequency
                // gain once the playback is stored.
                filter_f_(p.filter, AL_LOWPASS_GAIN, 1.0f);
            }
        } else {
            alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
            alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
            // Relative to the listener at the origin with no rolloff, so a plain sound is heard at
            // the listener and never attenuated by distance.
            alSourcef(source, AL_ROLLOFF_FACTOR, 0.0f);
        }
        // Set here because the worker writes a track's gain only when it changes, so without this
        // the source would keep OpenAL's default gain of 1.
        alSourcef(source, AL_GAIN, current_gain(*track, Clock::now()));
        // One check covers every setup call since the error was cleared; on failure the source and
        // any filter are freed.
        if (alGetError() != AL_NO_ERROR) {
            free_playback(p);
            return refuse();
        }
        track->playbacks.push_back(std::move(p));
        update_filter(track->playbacks.back());
        // On a paused track the source stays AL_INITIAL until resume_track plays it.
        if (!track->paused) alSourcePlay(source);
        return true;
    }

    // The AL buffer of the sound: the data as it is, or (for spatial sounds, which OpenAL places
    // only when they are mono) a mono mix of it. Made on first use and kept while the data lives.
    ALuint buffer_for(const SoundHandle& sound, bool mono) {
        // A new address yields a default entry whose owner is expired and whose names are 0, so
        // the next branch only records the owner.
        auto& entry = buffers_[sound.get()];
        if (entry.owner.expired()) {
            free_buffers(entry);  // another sound that lived at the same address
            entry.owner = sound;
        }
        const bool as_is = !mono || sound->channels == 1;
        ALuint& slot = as_is ? entry.original : entry.mono;
        if (slot != 0) return slot;
        // Keeps the byte count within INT_MAX so it fits the ALsizei passed to alBufferData; a
        // larger sound is refused.
        if (sound->samples.size() > static_cast<std::size_t>(INT_MAX) / sizeof(std::int16_t)) return 0;
        alGetError();
        alGenBuffers(1, &slot);
        if (alGetError() != AL_NO_ERROR) return slot = 0;
        const auto rate = static_cast<ALsizei>(sound->sample_rate);
        if (as_is) {
            const ALenum format = sound->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
            alBufferData(slot, format, sound->samples.data(),
                         static_cast<ALsizei>(sound->samples.size() * sizeof(std::int16_t)), rate);
        } else {
            std::vector<std::int16_t> mixed(sound->frames());
            const std::size_t ch = sound->channels;
            for (std::size_t f = 0; f < mixed.size(); ++f) {
                int sum = 0;
                for (std::size_t c = 0; c < ch; ++c) sum += sound->samples[f * ch + c];
                // Averages the channels, truncating towards zero; the int sum of two 16-bit
                // samples cannot overflow. Left 1000 and right -3 give 997 / 2 = 498.
                mixed[f] = static_cast<std::int16_t>(sum / static_cast<int>(ch));
            }
            alBufferData(slot, AL_FORMAT_MONO16, mixed.data(),
                         static_cast<ALsizei>(mixed.size() * sizeof(std::int16_t)), rate);
        }
        if (alGetError() != AL_NO_ERROR) {
            alDeleteBuffers(1, &slot);
            return slot = 0;
        }
        return slot;
    }

    void free_buffers(Buffers& b) {
        if (b.original) alDeleteBuffers(1, &b.original);
        if (b.mono) alDeleteBuffers(1, &b.mono);
        b.original = b.mono = 0;
    }

    void free_playback(Playback& p) {
        // Stopped and detached first, since OpenAL will not delete a buffer while a source holds
        // it.
        alSourceStop(p.source);
        alSourcei(p.source, AL_BUFFER, 0);
        alDeleteSources(1, &p.source);
        if (p.filter && delete_filters_) delete_filters_(1, &p.filter);
        p.source = p.filter = 0;
    }

    void free_playbacks(Track& track) {
        for (auto& p : track.playbacks) free_playback(p);
        track.playbacks.clear();
    }

    float current_gain(const Track& track, Clock::time_point now) const {
        const double g = main_gain_ * track.volume.value_at(now) * track.fade.value_at(now);
        return static_cast<float>(std::clamp(g, 0.0, max_linear_gain));
    }

    void apply_gain(Track& track, Clock::time_point now, bool force) {
        const float gain = current_gain(track, now);
        // Unforced steps from the worker skip tracks whose gain has not moved, sparing AL calls
        // every 10 ms.
        if (!force && gain == track.applied_gain) return;
        track.applied_gain = gain;
        for (auto& p : track.playbacks) alSourcef(p.source, AL_GAIN, gain);
    }

    // Moves the track's levels to `now` and pauses it once its fade-out has ended.
    void step_track(Track& track, Clock::time_point now) {
        apply_gain(track, now, false);
        // The sources are paused only when the fade reaches 0, so the fade-out is heard; a
        // zero-length fade pauses them in the same call.
        if (track.pausing && track.fade.finished_at(now)) {
            for (auto& p : track.playbacks) alSourcePause(p.source);
            track.pausing = false;
            track.paused = true;
        }
    }

    void update_filter(Playback& p) {
        if (!p.filter) return;
        const double distance = glm::length(p.placement.position - listener_);
        const double cutoff = spatial_cutoff_hz(distance, p.placement.min_distance, p.placement.max_distance);
        // With min 1, max 32 and the listener 16.5 away, the cutoff is 13,000 Hz and the gain
        // passed on is about 0.95.
        filter_f_(p.filter, AL_LOWPASS_GAINHF, lowpass_gain_hf(cutoff));
        // OpenAL copies a filter's settings when it is attached, so the filter is attached again
        // after each change.
        alSourcei(p.source, AL_DIRECT_FILTER, static_cast<ALint>(p.filter));
    }

    void update_filters(Track& track) {
        for (auto& p : track.playbacks) update_filter(p);
    }

    void reap_finished() {
        for (auto& [id, track] : tracks_) {
            // Compacts each list in place, keeping order: stopped sources, including ones that
            // played to their end, are freed and the rest are moved down; paused and AL_INITIAL
            // ones stay.
            auto& list = track.playbacks;
            auto keep = list.begin();
            for (auto it = list.begin(); it != list.end(); ++it) {
                ALint state = AL_STOPPED;
                alGetSourcei(it->source, AL_SOURCE_STATE, &state);
                if (state == AL_STOPPED) {
                    free_playback(*it);
                } else {
                    if (keep != it) *keep = std::move(*it);
                    ++keep;
                }
            }
            list.erase(keep, list.end());
        }
        // A buffer is deleted only once its data has expired, and each playback holds its
        // SoundHandle, so no kept source still uses it.
        for (auto it = buffers_.begin(); it != buffers_.end();) {
            if (it->second.owner.expired()) {
                free_buffers(it->second);
                it = buffers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run_worker() {
        std::unique_lock lock(al_mutex());
        while (!stopping_) {
            // The predicate lets the destructor's notify end the wait at once instead of after the
            // period.
            wake_.wait_for(lock, kWorkerPeriod, [this] { return stopping_; });
            if (stopping_) break;
            make_current();
            const auto now = Clock::now();
            for (auto& [id, track] : tracks_) step_track(track, now);
            reap_finished();
        }
    }

    ALCdevice* device_;
    ALCcontext* context_;
    LPALGENFILTERS gen_filters_ = nullptr;
    LPALDELETEFILTERS delete_filters_ = nullptr;
    LPALFILTERI filter_i_ = nullptr;
    LPALFILTERF filter_f_ = nullptr;

    // Everything below is guarded by al_mutex().
    bool stopping_ = false;
    std::condition_variable wake_;
    std::unordered_map<std::uint32_t, Track> tracks_;
    // Keyed by the data's address, which can be reused after the data dies; Buffers::owner tells
    // the two apart.
    std::unordered_map<const StaticSoundData*, Buffers> buffers_;
    std::uint32_t next_track_ = 1;
    double main_gain_ = 1.0;
    glm::vec3 listener_{0.0f};
    std::uint64_t refused_ = 0;
    std::thread worker_;
};

}  // namespace

AudioEngineOpenResult open_openal_audio_engine() {
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    {
        std::lock_guard lock(al_mutex());
        // Device and context are made under the lock so another engine's AL work cannot
        // interleave.
        device = alcOpenDevice(nullptr);
        if (!device) return {nullptr, "the default audio device could not be opened"};
        context = alcCreateContext(device, nullptr);
        if (!context) {
            const ALCenum err = alcGetError(device);
            alcCloseDevice(device);
            return {nullptr, "no audio context could be made (error " + std::to_string(err) + ")"};
        }
    }
    // Made after the lock is released, because the constructor takes the same non-recursive mutex.
    return {std::make_shared<OpenAlAudioEngine>(device, context), {}};
}

}  // namespace kest
