// A crowd in a process of its own: this program run again with the crowd's arguments in an
// environment variable. Only then does it register the one benchmark that runs the crowd (so the
// library and the benchmark library are set up as in any run), and the parent picks it by name.
// The child reports on descriptor 3, one line a change; its own output goes nowhere.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_host.hpp"

namespace kest::bench::host {
namespace {

constexpr std::string_view kCrowdVariable = "KEST_BENCH_CROWD";
constexpr const char* kChildBenchmark = "CrowdProcess";
// The child: "<n> <first id> <port> <walking> <actions a frame> <parent's pid>". It dies with its
// parent (checked once after asking, since the parent may have gone before), and stops when its
// stdin closes or anything comes on it.
void run_child_crowd(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        std::uint64_t first_id = 0;
        unsigned port = 0;
        int walking = 0, actions = 0;
        if (!take_child_spec(kCrowdVariable, "crowd", n, first_id, port, walking, actions) || port > 0xFFFF) continue;
        ::signal(SIGPIPE, SIG_IGN);
        Crowd crowd(n, first_id, static_cast<std::uint16_t>(port), walking != 0, actions);
        std::size_t joined = 0, joins = 0, lost = 0;
        bool loss_told = false;
        pollfd in{0, POLLIN, 0};
        for (;;) {
            // Join times before the count that makes them whole; likewise the first loss.
            std::string report;
            const std::size_t now_joined = crowd.joined();
            const std::vector<double> times = crowd.join_ms();
            for (; joins < times.size(); ++joins) report += "join " + std::to_string(times[joins]) + "\n";
            if (now_joined != joined) report += "joined " + std::to_string(joined = now_joined) + "\n";
            const std::size_t now_lost = crowd.lost();
            if (now_lost && !loss_told) {
                std::string why = crowd.first_loss();
                for (char& c : why)
                    if (c == '\n') c = ' ';
                report += "loss " + why + "\n";
                loss_told = true;
            }
            if (now_lost != lost) report += "lost " + std::to_string(lost = now_lost) + "\n";
            if (!report.empty() && !write_all(kChildReportFd, report)) break;
            if (::poll(&in, 1, 10) != 0) break;
        }
    }
}

[[maybe_unused]] const bool kIsCrowdChild = register_child_benchmark(kCrowdVariable, kChildBenchmark, run_child_crowd);

}  // namespace

CrowdProcess::CrowdProcess(std::size_t n, std::uint64_t first_id, std::uint16_t port, bool walking,
                           int actions_per_frame)
    : n_(n),
      child_(kCrowdVariable, child_spec(n, first_id, port, walking ? 1 : 0, actions_per_frame), kChildBenchmark,
             "the crowd's process", [this](std::string_view line) { take_report(line); }) {}

// Its players say goodbye; a child that takes longer is killed as it is dropped.
CrowdProcess::~CrowdProcess() = default;

void CrowdProcess::take_report(std::string_view line) {
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
    std::lock_guard lock(mutex_);
    if (key == "join") joins_.push_back(std::strtod(value.c_str(), nullptr));
    else if (key == "joined") joined_ = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "lost") lost_ = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "loss") first_loss_ = value;
}

}  // namespace kest::bench::host
