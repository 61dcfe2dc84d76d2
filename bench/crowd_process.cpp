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
constexpr int kReportFd = 3;

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The child: "<n> <first id> <port> <walking> <actions a frame> <parent's pid>". It dies with its
// parent (checked once after asking, since the parent may have gone before), and stops when its
// stdin closes or anything comes on it.
void run_child_crowd(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        std::uint64_t first_id = 0;
        unsigned port = 0;
        int walking = 0, actions = 0;
        pid_t parent = 0;
        std::istringstream spec(std::getenv(kCrowdVariable.data()));
        if (!(spec >> n >> first_id >> port >> walking >> actions >> parent) || port > 0xFFFF) {
            write_all(kReportFd, "error bad crowd arguments\n");
            continue;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) continue;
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
            if (!report.empty() && !write_all(kReportFd, report)) break;
            if (::poll(&in, 1, 10) != 0) break;
        }
    }
}

[[maybe_unused]] const bool kIsCrowdChild = [] {
    if (!std::getenv(kCrowdVariable.data())) return false;
    benchmark::RegisterBenchmark(kChildBenchmark, run_child_crowd)->Iterations(1);
    return true;
}();

}  // namespace

CrowdProcess::CrowdProcess(std::size_t n, std::uint64_t first_id, std::uint16_t port, bool walking,
                           int actions_per_frame)
    : n_(n) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        error_ = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        error_ = std::string("no pipe: ") + std::strerror(errno);
        ::close(to_child[0]), ::close(to_child[1]);
        return;
    }
    std::ostringstream spec;
    spec << n << ' ' << first_id << ' ' << port << ' ' << (walking ? 1 : 0) << ' ' << actions_per_frame << ' '
         << ::getpid();
    // The program's own path, so that the child shows under its name; /proc/self/exe (which would
    // name it "exe") when that path is gone, as when the program was built again since it started.
    std::string exe(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    exe.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
    test::ChildProcess::Options options;
    options.env[std::string(kCrowdVariable)] = spec.str();
    options.descriptors = {{0, to_child[0]}, {kReportFd, from_child[1]}};
    child_.emplace(std::vector<std::string>{exe, std::string("--benchmark_filter=^") + kChildBenchmark + "/"}, options);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!child_->started()) {
        error_ = std::string("could not start the crowd's process: ") + std::strerror(child_->spawn_error());
        ::close(to_child[1]);
        ::close(from_child[0]);
        return;
    }
    to_child_ = to_child[1];
    reader_ = std::thread([this, from = from_child[0]] { read_reports(from); });
}

CrowdProcess::~CrowdProcess() {
    stopping_ = true;
    if (to_child_ >= 0) ::close(to_child_);
    // Its players say goodbye; a child that takes longer is killed as it is dropped.
    if (child_) child_->wait_for_exit(std::chrono::seconds(5));
    child_.reset();
    if (reader_.joinable()) reader_.join();
}

void CrowdProcess::read_reports(int from) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string_view line = std::string_view(pending).substr(0, end);
            const std::size_t space = line.find(' ');
            const std::string_view key = line.substr(0, space);
            const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
            std::lock_guard lock(mutex_);
            if (key == "join") joins_.push_back(std::strtod(value.c_str(), nullptr));
            else if (key == "joined") joined_ = std::strtoull(value.c_str(), nullptr, 10);
            else if (key == "lost") lost_ = std::strtoull(value.c_str(), nullptr, 10);
            else if (key == "loss") first_loss_ = value;
            else if (key == "error") error_ = value;
        }
    }
    ::close(from);
    std::lock_guard lock(mutex_);
    if (error_.empty() && !stopping_) error_ = "the crowd's process ended before it was stopped";
}

}  // namespace kest::bench::host
