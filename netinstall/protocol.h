// The installation protocol's messages on top of the transport: the file
// being received, and pouring it into the package installer or a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/net_packet.h"
#include "netinstall/link_endpoint.h"
#include "netinstall/transport.h"

// Per-try wait and tries of the exchanges.
inline constexpr uint32_t NET_TRY_MICROSECONDS = 1000000;
inline constexpr int NET_CONTROL_TRIES = 5;
inline constexpr int NET_FILE_TRIES = 30;
// Longest second line of an offer that is taken.
inline constexpr size_t NET_OFFER_LINE_LIMIT = 512;
// Capacity of the receiver's name field, without its end.
inline constexpr size_t NET_NAME_FIELD = 80;

// The file being received: its header, and the last data chunk, which
// read hands out piece by piece. Uses the client's endpoint and link
// state, owns neither.
class FileReceiver {
public:
    FileReceiver(LinkEndpoint& endpoint, LinkState& link);

    // Requests the next header; true when it is a "FILE" header with a
    // name line and a size that is not negative.
    bool open_next();
    // Hands out data, fetching the next chunk when the last is used up:
    // bytes delivered, 0 at the end of the file, -1 when no chunk came.
    int read(void* buffer, size_t capacity);

    char name[NET_NAME_FIELD + 1] = {};
    size_t name_length = 0;  // full length of the header's name line
    int32_t size = 0;
    int32_t chunk_length = 0;
    int32_t chunk_position = 0;
    NetPacket reply;

private:
    LinkEndpoint& endpoint_;
    LinkState& link_;
};

// Checks an offer's payload: true when line 1 and line 2 are ended by a
// newline and line 2 has at most 512 characters; keep is true when a third
// line "keep" ended by a newline follows.
bool parse_offer(const char* payload, size_t length, bool* keep);

// Reads a "FILE" header's payload: the name line (the first 80 characters
// kept in name, its full length in name_length) and the size line (atoi).
// False when it is not a "FILE" header, a line is missing or the size is
// negative. A size line without its newline is read to the payload's end.
bool parse_file_header(const char* payload, size_t length, char* name, size_t* name_length,
                       int32_t* size);

// Where a configuration file of this name goes: "/mnt/NAME" in path. False
// for names that would leave "/mnt" (a '/', ".", "..", empty) or do not
// fit capacity.
bool configuration_path(const char* name, char* path, size_t capacity);

// Receives the current file into a new installer child (root, init flag);
// false after its fatal line, also when the child did not install it.
bool receive_into_installer(NetInstallClient& client, const char* root, bool init_flag);
// Receives the current file into path (created or emptied), never through
// a symbolic link at path nor into anything but a regular file; false
// after its fatal line.
bool receive_into_file(NetInstallClient& client, const char* path);
