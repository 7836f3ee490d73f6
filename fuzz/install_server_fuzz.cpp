// The installation server's handling of one client's requests, in any
// order and numbering: every reply goes from the server to that client,
// fits a datagram and is numbered one past the last; a repeated request
// gets the same reply again; every file header names a served file with
// its true size, and the data chunks that follow it are that file's bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz/fuzz_support.h"
#include "netinstall/protocol.h"
#include "request_handler.h"

namespace {

struct Served {
    std::shared_ptr<PlanSet> plans;
    std::string contents[2];
    std::string names[2];
};

Served const& served() {
    static Served const s = [] {
        Served made;
        made.contents[0] = "#" + std::string(9000, 'p') + "\n# end of package\n";
        made.contents[1] = "set hostname site\n";
        made.names[0] = "base.opk";
        made.names[1] = "site.scr";
        auto plan = std::make_shared<Plan>();
        plan->source = "fuzz plan";
        for (int i = 0; i < 2; ++i) {
            ServedFile file;
            file.path = fuzz::scratch() + "/" + made.names[i];
            file.name = made.names[i];
            fuzz::write_file(file.path, made.contents[i]);
            // Both are checked as scripts (package is unset), so both are
            // text the router takes.
            std::string error;
            if (!check_served_file(&file, nullptr, &error)) __builtin_trap();
            plan->files.push_back(file);
        }
        plan->drivers.push_back({"*", plan->files[0]});
        made.plans = std::make_shared<PlanSet>();
        made.plans->fallback = plan;
        return made;
    }();
    return s;
}

NetPacket datagram(HardwareAddress const& from, HardwareAddress const& to, std::uint16_t sequence,
                   const char* payload, std::size_t length) {
    NetPacket request;
    request.clear();
    std::memcpy(request.source(), from.data(), NET_ADDRESS_SIZE);
    std::memcpy(request.destination(), to.data(), NET_ADDRESS_SIZE);
    request.set_sequence(sequence);
    std::memcpy(request.payload(), payload, length);
    request.set_length(std::uint16_t(length));
    return request;
}

// The one contact with the server's code: a datagram in, the reply out.
bool answer(RequestHandler& handler, NetPacket const& request, NetPacket& reply, bool* broadcast) {
    std::vector<Event> events;
    Outgoing out;
    if (!handler.handle(request.bytes, std::size_t(request.wire_size()), 0, &out, &events)) return false;
    reply = *out.packet;
    *broadcast = out.broadcast;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Served const& s = served();
    HardwareAddress server{2, 0, 0, 0, 0, 1}, client{2, 0, 0, 0, 0, 7};
    HandlerSettings settings;
    settings.own = server;
    settings.identity = "fuzz server";
    RequestHandler handler(settings, s.plans);
    bool drivers = data[0] & 1;
    static const char discovery[] = "DSCV\nfuzz\nclient\nlabel\ni386\n";
    static const char driver_request[] = "DRVR\n6.1.0\n";
    NetPacket offer;
    bool broadcast = false;
    FUZZ_CHECK(answer(handler, drivers ? datagram(client, {}, 1, driver_request, sizeof driver_request)
                                       : datagram(client, {}, 1, discovery, sizeof discovery),
                      offer, &broadcast));
    FUZZ_CHECK(broadcast && offer.sequence() == 1);

    std::uint16_t last_sequence = 1;  // the offer's
    std::string last_reply;
    std::uint16_t last_request_sequence = 0;
    bool have_reply = false;
    int current = -1;  // index of the file whose data is coming
    std::string received;
    static const char* const types[] = {"RETR", "RETR", "RETR", "YACK", "STRT", "WTRM", "JUNK"};
    for (std::size_t at = 1; at + 2 <= size; at += 2) {
        // Mostly the next number, sometimes a repeat or a stray one.
        std::uint8_t pick = data[at + 1];
        std::uint16_t sequence = pick < 200 ? std::uint16_t(last_request_sequence + 1)
                                 : pick < 230 ? last_request_sequence
                                              : std::uint16_t(pick * 257);
        const char* type = types[data[at] % 7];
        NetPacket request = datagram(client, server, sequence, type, 4);

        NetPacket reply;
        reply.clear();
        if (!answer(handler, request, reply, &broadcast)) continue;
        FUZZ_CHECK(!broadcast);
        std::string bytes(reinterpret_cast<const char*>(reply.bytes), std::size_t(reply.wire_size()));
        FUZZ_CHECK(reply.length() <= NET_MAX_PAYLOAD);
        FUZZ_CHECK(std::memcmp(reply.source(), server.data(), NET_ADDRESS_SIZE) == 0);
        FUZZ_CHECK(std::memcmp(reply.destination(), client.data(), NET_ADDRESS_SIZE) == 0);
        if (have_reply && sequence == last_request_sequence) {
            FUZZ_CHECK(bytes == last_reply);
            continue;
        }
        FUZZ_CHECK(sequence == std::uint16_t(last_request_sequence + 1));
        FUZZ_CHECK(reply.sequence() == std::uint16_t(last_sequence + 1));
        FUZZ_CHECK(reply.acknowledgement() == sequence);
        last_sequence = reply.sequence();
        last_request_sequence = sequence;
        last_reply = bytes;
        have_reply = true;
        if (std::strcmp(type, "RETR") != 0) continue;

        if (current >= 0) {
            if (reply.length() == 0) {
                FUZZ_CHECK(received == s.contents[current]);
                current = -1;
            } else {
                received.append(reply.text(), reply.length());
                FUZZ_CHECK(received.size() <= s.contents[current].size());
            }
            continue;
        }
        char name[NET_NAME_FIELD + 1];
        std::size_t name_length;
        std::int32_t file_size;
        if (!parse_file_header(reply.text(), reply.length(), name, &name_length, &file_size)) {
            FUZZ_CHECK(std::string(reply.text(), reply.length()) == "DONE");
            continue;
        }
        current = -1;
        for (int i = 0; i < 2; ++i) {
            if (s.names[i] == name) current = i;
        }
        FUZZ_CHECK(current >= 0);
        FUZZ_CHECK(std::size_t(file_size) == s.contents[current].size());
        received.clear();
    }
    return 0;
}
