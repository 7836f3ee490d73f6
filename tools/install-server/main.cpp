// The installation server: answers network installation clients on one
// interface, one conversation per client hardware address.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/fd.h"
#include "base/net_packet.h"
#include "base/net_sys.h"
#include "conversation.h"
#include "options.h"

namespace {

// How long the server stays after its last termination, answering
// repeated "WTRM" whose "TERM" was lost.
constexpr double kLingerSeconds = 2.0;

std::string address_text(const uint8_t* address) {
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2], address[3],
             address[4], address[5]);
    return text;
}

// The lines 2 to 4 of a discovery request, for the operator.
std::string discovery_lines(const NetPacket& request) {
    std::string text(request.text(), request.length());
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    size_t first = text.find('\n');
    if (first == std::string::npos) return {};
    text = text.substr(first + 1);
    for (char& c : text)
        if (c == '\n') c = '|';
    return text;
}

class Server {
public:
    Server(const ServerOptions& options, int socket, const HardwareAddress& own)
        : options_(options), socket_(socket), own_(own) {
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(NETINSTALL_PORT);
        destination_.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    }

    // Handles one received datagram of n bytes.
    void handle(const NetPacket& request, int n) {
        if (n < NET_HEADER_SIZE || n != request.wire_size()) return;
        if (net_address_equal(request.source(), own_.data())) return;  // our own broadcast
        HardwareAddress client;
        std::memcpy(client.data(), request.source(), NET_ADDRESS_SIZE);
        if (net_address_is_zero(request.destination())) {
            open(client, request);
            return;
        }
        if (!net_address_equal(request.destination(), own_.data())) return;
        auto found = conversations_.find(client);
        if (found == conversations_.end()) return;
        ServerEvent event;
        if (found->second->answer(request, reply_, &event)) send(reply_);
        report(client, *found->second, event);
    }

    // Number of clients told to terminate.
    long terminated() const { return terminated_; }

private:
    // A broadcast request starts a new conversation with its sender.
    void open(const HardwareAddress& client, const NetPacket& request) {
        bool drivers;
        if (request.length() >= 4 && std::memcmp(request.payload(), "DRVR", 4) == 0) {
            drivers = true;
        } else if (request.length() >= 4 && std::memcmp(request.payload(), "DSCV", 4) == 0) {
            drivers = false;
        } else {
            return;
        }
        auto conversation = std::make_unique<Conversation>(options_, own_, client, drivers);
        conversation->offer(reply_);
        bool known = conversations_.count(client) && conversations_[client]->drivers() == drivers;
        conversations_[client] = std::move(conversation);
        send(reply_);
        if (!known) {
            if (drivers)
                line(client, "found, asks for drivers: " + discovery_lines(request));
            else
                line(client, "found, discovery: " + discovery_lines(request));
        }
    }

    void send(const NetPacket& reply) {
        ssize_t n = sendto(socket_, reply.bytes, size_t(reply.wire_size()), 0,
                           reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
        if (n < 0 && !warned_) {
            fprintf(stderr, "install-server: send failed: %s\n", strerror(errno));
            warned_ = true;
        }
    }

    void report(const HardwareAddress& client, const Conversation& conversation, ServerEvent event) {
        char text[256];
        switch (event) {
        case ServerEvent::none:
            return;
        case ServerEvent::found:
            line(client, "offer acknowledged");
            return;
        case ServerEvent::started:
            line(client, "transfer started");
            return;
        case ServerEvent::file_started:
            snprintf(text, sizeof text, "file started %s (%llu bytes)", conversation.event_file()->name.c_str(),
                     static_cast<unsigned long long>(conversation.event_bytes()));
            line(client, text);
            return;
        case ServerEvent::file_done: {
            double seconds = conversation.event_seconds();
            double rate = seconds > 0 ? double(conversation.event_bytes()) / seconds / 1e6 : 0;
            snprintf(text, sizeof text, "file done %s %llu bytes in %.3f s (%.2f MB/s)",
                     conversation.event_file()->name.c_str(),
                     static_cast<unsigned long long>(conversation.event_bytes()), seconds, rate);
            line(client, text);
            return;
        }
        case ServerEvent::file_failed:
            snprintf(text, sizeof text, "file failed %s after %llu bytes: %s; no more answers",
                     conversation.event_file()->name.c_str(),
                     static_cast<unsigned long long>(conversation.event_bytes()),
                     strerror(conversation.event_error()));
            line(client, text);
            return;
        case ServerEvent::list_over:
            line(client, "file list over");
            return;
        case ServerEvent::terminated:
            ++terminated_;
            line(client, "terminated");
            return;
        }
    }

    void line(const HardwareAddress& client, const std::string& text) {
        printf("%s %s\n", address_text(client.data()).c_str(), text.c_str());
        fflush(stdout);
    }

    const ServerOptions& options_;
    int socket_;
    HardwareAddress own_;
    sockaddr_in destination_{};
    std::map<HardwareAddress, std::unique_ptr<Conversation>> conversations_;
    NetPacket reply_;
    long terminated_ = 0;
    bool warned_ = false;
};

// The socket on the interface, port 5000, broadcasts allowed.
bool open_socket(const std::string& interface, base::Fd* socket, HardwareAddress* own) {
    socket->reset(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket->valid()) {
        perror("install-server: socket");
        return false;
    }
    if (!base::query_hardware_address(socket->get(), interface.c_str(), own->data())) {
        fprintf(stderr, "install-server: no interface %s: %s\n", interface.c_str(), strerror(errno));
        return false;
    }
    if (net_address_is_zero(own->data())) {
        fprintf(stderr, "install-server: interface %s has no hardware address\n", interface.c_str());
        return false;
    }
    // The server's replies would otherwise come back to it, each one read
    // and passed over: twice the work per exchange.
    if (!base::disable_broadcast_loopback(socket->get())) {
        perror("install-server: IP_MULTICAST_LOOP");
        return false;
    }
    if (!base::enable_broadcast(socket->get()) || !base::bind_to_device(socket->get(), interface.c_str())) {
        fprintf(stderr, "install-server: cannot bind to %s: %s\n", interface.c_str(), strerror(errno));
        return false;
    }
    if (!base::bind_any(socket->get(), NETINSTALL_PORT)) {
        fprintf(stderr, "install-server: cannot bind port %u: %s\n", NETINSTALL_PORT, strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    int status = 0;
    if (!parse_options(argc, argv, &options, &status)) return status;
    base::Fd socket;
    HardwareAddress own;
    if (!open_socket(options.interface, &socket, &own)) return 1;
    printf("serving %zu files and drivers %s on %s (%s), port %u\n", options.files.size(),
           options.drivers.name.c_str(), options.interface.c_str(), address_text(own.data()).c_str(),
           NETINSTALL_PORT);
    fflush(stdout);
    Server server(options, socket.get(), own);
    NetPacket request;
    double leave_at = 0;
    for (;;) {
        int timeout = -1;
        if (leave_at > 0) {
            double left = leave_at - monotonic_seconds();
            if (left <= 0) break;
            timeout = int(left * 1000) + 1;
        }
        // While no end is due, the receive itself waits: one system call
        // less per request.
        if (timeout >= 0) {
            pollfd ready{socket.get(), POLLIN, 0};
            int r = poll(&ready, 1, timeout);
            if (r < 0 && errno != EINTR) {
                perror("install-server: poll");
                return 1;
            }
            if (r <= 0) continue;
        }
        sockaddr_in from;
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(socket.get(), request.bytes, sizeof request.bytes, 0,
                             reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) continue;
        if (from.sin_port != htons(NETINSTALL_PORT)) continue;
        server.handle(request, int(n));
        if (options.count > 0 && server.terminated() >= options.count && leave_at == 0)
            leave_at = monotonic_seconds() + kLingerSeconds;
    }
    printf("%ld clients terminated\n", server.terminated());
    return 0;
}
