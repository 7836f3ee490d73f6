// A plain UDP request-and-reply loop of the network installation's shape
// (a 24-byte request, a 4096-byte reply, one request in flight), for the
// benchmark's measure of what a link carries without our protocol. Runs
// only inside a network namespace other than its parent's.
//
//   udp_loop serve ADDRESS PORT THREADS SECONDS   answers every request
//   udp_loop ask ADDRESS PORT SECONDS [REPLIES AT] asks, one at a time
//
// "ask" prints "replies N seconds S from T0 to T1" (its first request and
// its end on the monotonic clock, which all namespaces share); both end
// after SECONDS. With REPLIES and AT, "ask" waits until the monotonic
// clock reads AT and ends after REPLIES replies (a fixed job, as a router's
// file), or after SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "own_namespace.h"

namespace {

constexpr size_t kRequest = 24;
constexpr size_t kReply = 4096;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A UDP socket whose receives give up after 100 ms, so that loops see
// their end in time.
base::Fd udp_socket() {
    base::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    timeval wait{0, 100000};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) fd.reset();
    return fd;
}

sockaddr_in address_of(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        fprintf(stderr, "udp_loop: bad address %s\n", ip);
        exit(2);
    }
    return address;
}

void serve_one(int fd, double end) {
    std::vector<char> reply(kReply, 'r');
    char request[512];
    while (now() < end) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0) continue;
        (void)sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

int serve(const char* ip, int port, int threads, double seconds) {
    sockaddr_in address = address_of(ip, port);
    std::vector<base::Fd> sockets;
    for (int k = 0; k < threads; ++k) {
        base::Fd fd = udp_socket();
        int on = 1;
        // One socket per thread; the kernel spreads the routers over them.
        if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            perror("udp_loop: socket");
            return 1;
        }
        sockets.push_back(std::move(fd));
    }
    printf("serving %d\n", threads);
    fflush(stdout);
    double end = now() + seconds;
    std::vector<std::thread> running;
    for (auto& fd : sockets) running.emplace_back(serve_one, fd.get(), end);
    for (auto& thread : running) thread.join();
    return 0;
}

int ask(const char* ip, int port, double seconds, long wanted, double at) {
    sockaddr_in server = address_of(ip, port);
    base::Fd fd = udp_socket();
    if (!fd.valid()) {
        perror("udp_loop: socket");
        return 1;
    }
    char request[kRequest] = "RETR";
    std::vector<char> reply(kReply + 1);
    long replies = 0;
    if (at > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, at - now())));
    double start = now(), end = start + seconds;
    while (now() < end && (wanted <= 0 || replies < wanted)) {
        if (sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) {
            perror("udp_loop: send");
            return 1;
        }
        // A lost request or reply is asked again after the receive's 100 ms.
        ssize_t n = recv(fd.get(), reply.data(), reply.size(), 0);
        if (n == ssize_t(kReply)) ++replies;
    }
    double ended = now();
    printf("replies %ld seconds %.6f from %.6f to %.6f\n", replies, ended - start, start, ended);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!in_own_network_namespace()) {
        fprintf(stderr, "udp_loop: refusing to run outside a network namespace of its own\n");
        return 2;
    }
    std::string mode = argc > 1 ? argv[1] : "";
    // The loops are bounded in time: at most two minutes.
    double seconds = mode == "serve" && argc == 6 ? atof(argv[5]) : argc >= 5 ? atof(argv[4]) : 0;
    if (!(seconds > 0 && seconds <= 120)) mode = "";
    if (mode == "serve" && argc == 6) return serve(argv[2], atoi(argv[3]), atoi(argv[4]), seconds);
    if (mode == "ask" && argc == 5) return ask(argv[2], atoi(argv[3]), seconds, 0, 0);
    if (mode == "ask" && argc == 7) return ask(argv[2], atoi(argv[3]), seconds, atol(argv[5]), atof(argv[6]));
    fprintf(stderr, "usage: udp_loop serve ADDRESS PORT THREADS SECONDS | ask ADDRESS PORT SECONDS [REPLIES AT]"
                    " (SECONDS at most 120)\n");
    return 2;
}
