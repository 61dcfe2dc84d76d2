/*
 * The parent forks a child, which sets up its network in a fixed order (namespace, loopback up,
 * broadcast route) and then runs the body. Results come back two ways: the exit status and the
 * text the child wrote to a pipe. Each setup step returns an empty string on success or an error
 * text. Any setup error ends the child with status 77, which the parent reports as Unavailable
 * instead of Failed. The parent reads the pipe to end of file, then reaps the child and maps its
 * status to an outcome.
 */
#pragma once
// Runs a test body in a child process inside a network namespace of its own, so that what it
// broadcasts never reaches a real network: only the loopback interface exists there, it is up,
// and 255.255.255.255 is routed to it with 127.0.0.1 as the source address.
//
//   auto run = test::run_in_private_network([] { return std::string(); /* or a failure text */ });
//   if (run.outcome == test::NamespaceRun::Unavailable) GTEST_SKIP() << run.text;
//   EXPECT_EQ(run.outcome, test::NamespaceRun::Passed) << run.text;
//
// The body runs in a forked child: gtest assertions there are lost, so it returns its failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace kest::test {

struct NamespaceRun {
    enum Outcome { Passed, Failed, Unavailable };
    Outcome outcome = Failed;
    // What the child wrote to the pipe, with a note added when it died by a signal.
    std::string text;
};

namespace private_network_detail {

// False both when the file cannot be opened and when one write does not take the whole text.
inline bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A namespace of our own: directly when privileged, else inside a user namespace of our own.
inline std::string enter_namespace() {
    // Tried first without a user namespace, which needs privilege; this errno is kept so the
    // failure text names both causes.
    if (::unshare(CLONE_NEWNET) == 0) return "";
    const int direct = errno;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("network namespaces are not allowed here (") + std::strerror(direct) + ", " +
               std::strerror(errno) + ")";
    }
    // Its result is not checked; an unprivileged gid_map write below is refused unless setgroups
    // was denied first.
    write_file("/proc/self/setgroups", "deny");
    // Maps root inside the new user namespace to the caller's own ids, one each (e.g. "0 1000 1"),
    // so the child holds the namespace's capabilities to change its network.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("user namespace ids could not be mapped: ") + std::strerror(errno);
    }
    return "";
}

inline std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    // Copies at most IFNAMSIZ-1 bytes, so the zeroed request keeps a terminating zero.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) error = std::string("reading lo: ") + std::strerror(errno);
    // Only IFF_UP is added to the flags just read, so lo's other flags stay as they were; the set
    // call is skipped when reading failed.
    request.ifr_flags |= IFF_UP;
    if (error.empty() && ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("raising lo: ") + std::strerror(errno);
    ::close(fd);
    return error;
}

// 255.255.255.255/32 via lo, source 127.0.0.1 (what `ip route add 255.255.255.255/32 dev lo src
// 127.0.0.1` does).
inline std::string broadcast_route() {
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    // NLM_F_EXCL makes an existing equal route an error, and NLM_F_ACK asks the kernel to answer
    // even on success, which the recv below waits for.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_BOOT;
    request.route.rtm_scope = RT_SCOPE_LINK;
    request.route.rtm_type = RTN_UNICAST;
    auto add = [&](unsigned short type, const void* data, std::size_t size) {
        // Each attribute goes at the aligned end of the message so far: header 16 + rtmsg 12 gives
        // 28, a 4-byte attribute takes RTA_LENGTH(4) = 8, giving 36, and three such attributes end
        // at 52, within the 64 spare bytes.
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    // All ones reads the same in either byte order, so only the loopback address needs htonl.
    const std::uint32_t everyone = 0xFFFFFFFF;
    const std::uint32_t loopback = htonl(0x7F000001);
    const int lo = static_cast<int>(::if_nametoindex("lo"));
    add(RTA_DST, &everyone, sizeof everyone);
    add(RTA_OIF, &lo, sizeof lo);
    add(RTA_PREFSRC, &loopback, sizeof loopback);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::string("netlink: ") + std::strerror(errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::string error;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = std::string("netlink send: ") + std::strerror(errno);
    } else {
        char answer[512];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        // A reply of any type other than an error, or an error message carrying 0, counts as
        // success.
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) error = "netlink: no answer";
        else if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // The kernel reports a negated errno, hence the sign flip.
            if (e->error != 0) error = std::string("adding the broadcast route: ") + std::strerror(-e->error);
        }
    }
    ::close(fd);
    return error;
}

}  // namespace private_network_detail

inline NamespaceRun run_in_private_network(const std::function<std::string()>& body) {
    // Setup failure gets its own status, apart from the body's 0 and 1.
    constexpr int kUnavailable = 77;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {NamespaceRun::Failed, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid < 0) return {NamespaceRun::Failed, "fork failed"};
    if (pid == 0) {
        ::close(fds[0]);
        auto finish = [&](const std::string& text, int status) {
            // The write's result is ignored, and _exit ends the child without running destructors
            // or exit handlers of the state copied from the parent.
            [[maybe_unused]] ssize_t written = ::write(fds[1], text.data(), text.size());
            ::_exit(status);
        };
        namespace d = private_network_detail;
        if (std::string e = d::enter_namespace(); !e.empty()) finish(e, kUnavailable);
        if (std::string e = d::loopback_up(); !e.empty()) finish(e, kUnavailable);
        if (std::string e = d::broadcast_route(); !e.empty()) finish(e, kUnavailable);
        std::string failure;
        try {
            failure = body();
        } catch (const std::exception& e) {
            failure = std::string("exception: ") + e.what();
        }
        finish(failure, failure.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[1024];
    // End of file comes only once every write end is closed, which is why the parent closed its
    // own just before; EINTR retries the read.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that never wrote still gives empty text.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return {NamespaceRun::Unavailable, text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {NamespaceRun::Passed, text};
    if (WIFSIGNALED(status)) text += " (the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return {NamespaceRun::Failed, text};
}

}  // namespace kest::test
