// The installation server's handling of one client's requests, in any
// order and numbering: every reply goes from the server to that client,
// fits a datagram and is numbered one past the last; a repeated request
// gets the same reply again; every file header names a served file with
// its true size, and the data chunks that follow it are that file's bytes.
#include <cstring>
#include <string>

#include "../tools/install-server/conversation.h"
#include "fuzz/fuzz_support.h"
#include "netinstall/protocol.h"

namespace {

struct Served {
    ServerOptions options;
    std::string contents[2];
};

Served const& served() {
    static Served const s = [] {
        Served made;
        made.contents[0] = std::string(9000, 'p') + "end of package";
        made.contents[1] = "ip=10.0.0.1\n";
        std::string names[2] = {"base.opk", "site.scr"};
        for (int i = 0; i < 2; ++i) {
            std::string path = fuzz::scratch() + "/" + names[i];
            fuzz::write_file(path, made.contents[i]);
            made.options.files.push_back(ServedFile{path, names[i]});
        }
        made.options.drivers = made.options.files[0];
        made.options.identity = "fuzz server";
        return made;
    }();
    return s;
}

// The one contact with the server's code (besides the offer that opens
// the conversation).
bool answer(Conversation& conversation, NetPacket const& request, NetPacket& reply) {
    ServerEvent event;
    return conversation.answer(request, reply, &event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Served const& s = served();
    HardwareAddress server{2, 0, 0, 0, 0, 1}, client{2, 0, 0, 0, 0, 7};
    Conversation conversation(s.options, server, client, data[0] & 1);
    NetPacket offer;
    conversation.offer(offer);
    FUZZ_CHECK(offer.sequence() == 1);

    std::uint16_t last_sequence = 1;  // the offer's
    std::string last_reply;
    std::uint16_t last_request_sequence = 0;
    bool have_reply = false;
    int current = -1;  // index of the file whose data is coming
    std::string received;
    static const char* const types[] = {"RETR", "RETR", "RETR", "YACK", "STRT", "WTRM", "JUNK"};
    for (std::size_t at = 1; at + 2 <= size; at += 2) {
        NetPacket request;
        request.clear();
        std::memcpy(request.source(), client.data(), NET_ADDRESS_SIZE);
        std::memcpy(request.destination(), server.data(), NET_ADDRESS_SIZE);
        // Mostly the next number, sometimes a repeat or a stray one.
        std::uint8_t pick = data[at + 1];
        std::uint16_t sequence = pick < 200 ? std::uint16_t(last_request_sequence + 1)
                                 : pick < 230 ? last_request_sequence
                                              : std::uint16_t(pick * 257);
        request.set_sequence(sequence);
        const char* type = types[data[at] % 7];
        std::memcpy(request.payload(), type, 4);
        request.set_length(4);

        NetPacket reply;
        reply.clear();
        if (!answer(conversation, request, reply)) continue;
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
            if (s.options.files[std::size_t(i)].name == name) current = i;
        }
        FUZZ_CHECK(current >= 0);
        FUZZ_CHECK(std::size_t(file_size) == s.contents[current].size());
        received.clear();
    }
    return 0;
}
