#include "netinstall/link_endpoint.h"

#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/net_sys.h"

namespace {

// Protocol of the raw socket that only serves the hardware-address queries.
constexpr int kQueryProtocol = 250;
// IFF_UP | IFF_RUNNING | IFF_PROMISC.
constexpr short kUpFlags = IFF_UP | IFF_RUNNING | IFF_PROMISC;
constexpr int kLineSize = 256;

// Closes a stdio file when the scope ends.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads to the end of the current line with a 256-byte buffer; false at
// the end of the file. The first part of the line stays in line.
bool read_line(FILE* file, char* line) {
    if (!fgets(line, kLineSize, file)) return false;
    char rest[kLineSize];
    while (!std::strchr(line, '\n') && std::strlen(line) == size_t(kLineSize - 1)) {
        if (!fgets(rest, kLineSize, file)) break;
        if (std::strchr(rest, '\n')) break;
    }
    return true;
}

}  // namespace

LinkEndpoint::LinkEndpoint(const uint8_t* address) {
    std::memcpy(hardware_address, address, NET_ADDRESS_SIZE);
}

bool LinkEndpoint::open(const char* name, uint16_t port) {
    socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) return false;
    if (!base::enable_broadcast(socket)) return false;
    (void)base::set_nonblocking(socket);
    // Binding to the device before the port lets every interface's
    // endpoint hold port 5000 on the wildcard address.
    if (!base::bind_to_device(socket, name)) return false;
    short flags = 0;
    if (!base::query_interface_flags(socket, name, &flags)) return false;
    if (!base::set_interface_flags(socket, name, short(flags | kUpFlags))) return false;
    in_addr address;
    if (!base::query_ipv4_address(socket, name, &address)) {
        address.s_addr = htonl(INADDR_ANY);
        if (!base::set_ipv4_address(socket, name, address)) return false;
    }
    if (!base::bind_any(socket, port)) return false;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // After the address step, so that the frames carry the source address
    // the kernel would give the socket's datagrams. A machine without
    // packet sockets keeps to broadcasts.
    (void)frames_.open(name);
    return true;
}

void LinkEndpoint::close() {
    if (socket > 0) ::close(socket);
    socket = 0;
}

int LinkEndpoint::send(const void* bytes, size_t length) {
    return int(sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                      sizeof destination));
}

int LinkEndpoint::send_frame(const uint8_t* to, const void* bytes, size_t length) {
    if (!frames_.ready()) return -1;
    if (!frames_.send(to, static_cast<const uint8_t*>(bytes), length)) return -1;
    return int(length);
}

int LinkEndpoint::receive(void* buffer) {
    socklen_t size = sizeof last_source;
    ssize_t n = recvfrom(socket, buffer, NET_PACKET_SIZE, 0, reinterpret_cast<sockaddr*>(&last_source),
                         &size);
    if (n < 0) return -1;
    if (last_source.sin_port != destination.sin_port) return -1;
    return int(n);
}

size_t LinkEndpoint::discard_waiting() {
    uint8_t buffer[NET_PACKET_SIZE];
    size_t count = 0;
    while (recv(socket, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
}

int LinkEndpoint::receive_within(void* buffer, uint32_t microseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{time_t(microseconds / 1000000), suseconds_t(microseconds % 1000000)};
    if (select(socket + 1, &readable, nullptr, nullptr, &timeout) <= 0) return -1;
    return receive(buffer);
}

int LinkEndpoint::wait_with_console(void* buffer, timeval* window) {
    fd_set readable;
    int ready;
    do {
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        FD_SET(STDIN_FILENO, &readable);
        // Linux lowers window by the time spent, also when interrupted.
        ready = select(socket + 1, &readable, nullptr, nullptr, window);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return 0;
    if (ready == 0) return -1;
    if (FD_ISSET(STDIN_FILENO, &readable)) return -2;
    return receive(buffer);
}

bool interface_name_from_line(const char* line, char* name, size_t capacity) {
    while (*line == ' ' || *line == '\t') ++line;
    size_t length = std::strcspn(line, " \t\n:");
    if (length == 0 || length >= capacity || length >= IFNAMSIZ) return false;
    std::memcpy(name, line, length);
    name[length] = 0;
    return true;
}

EndpointList discover_endpoints() { return discover_endpoints_from("/proc/net/dev"); }

EndpointList discover_endpoints_from(const char* path) {
    EndpointList list;
    File file(fopen(path, "r"));
    if (!file) return list;
    char line[kLineSize];
    long lines = 0;
    while (read_line(file.get(), line)) ++lines;
    // A list without its two heading lines holds no interface.
    if (lines > 2) list.reserve(size_t(lines - 2));
    base::Fd query(::socket(AF_INET, SOCK_RAW, kQueryProtocol));
    if (!query.valid()) return list;
    rewind(file.get());
    for (int i = 0; i < 2 && read_line(file.get(), line); ++i) {
    }
    while (read_line(file.get(), line)) {
        char name[IFNAMSIZ];
        // A line without an interface name in its place is not one of the
        // kernel's; it is passed over.
        if (!interface_name_from_line(line, name, sizeof name)) continue;
        uint8_t address[NET_ADDRESS_SIZE];
        if (!base::query_hardware_address(query.get(), name, address)) {
            list.clear();
            return list;
        }
        if (net_address_is_zero(address)) continue;
        auto endpoint = std::make_unique<LinkEndpoint>(address);
        if (endpoint->open(name, NETINSTALL_PORT)) list.push_back(std::move(endpoint));
    }
    return list;
}

const char* format_hardware_address(const uint8_t* address) {
    static char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
             address[3], address[4], address[5]);
    return text;
}
