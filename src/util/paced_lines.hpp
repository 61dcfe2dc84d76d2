#pragma once
// Lines that peers can make the host print as often as they like (about their connections, their
// refused messages) are printed at most once a period for each key (a player or an address, with
// the kind of line); the next one printed says how many were left out meanwhile.
//
//   PacedLines<std::pair<std::uint64_t, Line>, Clock::time_point> paced{std::chrono::seconds(1)};
//   if (auto left_out = paced.take({peer, Line::Accepting}, Clock::now()))
//       say(with_left_out("Accepting connection from '5'\n", *left_out, ""));
//
// The time is whatever the owner counts in (clock instants, passes of a loop). A key whose period
// has passed with nothing left out is the same as one never seen, and is forgotten when the table
// is tidied. One whose period has passed with lines left out waits for its next line, however
// many other keys are live; of those waiting, at most `kept` are kept, the ones printed longest
// ago forgotten first (with what they left out). So the table holds the keys of one period and at
// most `kept` more.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest {

// `line` with " (N more <what>before this one)" before its final line feed, or before its final
// full stop when `sentence` and it ends with one; unchanged when `left_out` is 0. `what` is empty
// or ends with a space ("refused ").
inline std::string with_left_out(std::string line, std::size_t left_out, std::string_view what, bool sentence = false) {
    if (left_out == 0) return line;
    std::size_t at = line.size();
    if (at > 0 && line[at - 1] == '\n') --at;
    if (sentence && at > 0 && line[at - 1] == '.') --at;
    line.insert(at, " (" + std::to_string(left_out) + " more " + std::string(what) + "before this one)");
    return line;
}

template <class Key, class Instant>
class PacedLines {
public:
    using Duration = decltype(std::declval<Instant>() - std::declval<Instant>());

    explicit PacedLines(Duration every, std::size_t kept = 256) : every_(every), kept_(kept), tidy_at_(kept) {}

    // Whether the line for `key` at `now` is printed: how many were left out before it, or nothing
    // when it is left out itself (and counted for the next).
    std::optional<std::size_t> take(const Key& key, Instant now) {
        auto [it, first] = lines_.try_emplace(key, Entry{now, 0});
        if (first) {
            if (lines_.size() > tidy_at_) tidy(now);
            return 0;
        }
        Entry& e = it->second;
        if (now - e.printed < every_) {
            ++e.left_out;
            return std::nullopt;
        }
        return std::exchange(e, Entry{now, 0}).left_out;
    }

    // Forgets the keys whose period has passed with nothing left out, and beyond `kept` of those
    // whose period has passed with lines left out, the ones printed longest ago.
    void tidy(Instant now) {
        const auto stale = [&](const Entry& e) { return !(now - e.printed < every_); };
        std::erase_if(lines_, [&](const auto& line) { return stale(line.second) && line.second.left_out == 0; });
        waiting_.clear();
        for (auto it = lines_.begin(); it != lines_.end(); ++it)
            if (stale(it->second)) waiting_.push_back(it);
        if (waiting_.size() > kept_) {
            const auto excess = waiting_.begin() + static_cast<std::ptrdiff_t>(waiting_.size() - kept_);
            std::nth_element(waiting_.begin(), excess, waiting_.end(),
                             [](const auto& a, const auto& b) { return a->second.printed < b->second.printed; });
            for (auto it = waiting_.begin(); it != excess; ++it) lines_.erase(*it);
        }
        waiting_.clear();
        // Tidied again once the table has doubled, so that a period's worth of fresh keys costs
        // each new key a constant share of the work.
        tidy_at_ = std::max(kept_, 2 * lines_.size());
    }

    std::size_t size() const { return lines_.size(); }
    template <class Fn>
    void for_each_key(Fn fn) const {
        for (const auto& [key, entry] : lines_) fn(key);
    }

private:
    struct Entry {
        Instant printed;
        std::size_t left_out = 0;
    };
    Duration every_;
    std::size_t kept_;
    std::size_t tidy_at_;
    std::map<Key, Entry> lines_;
    // Kept for `tidy`, so that tidying allocates nothing once the table has been this large.
    std::vector<typename std::map<Key, Entry>::iterator> waiting_;
};

}  // namespace kest
