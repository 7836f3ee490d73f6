/*
 * Carries the client's side of the installation dialogue as short text requests. Finding a server
 * or the drivers broadcasts one request over and over until a fitting offer comes; later requests
 * go to the selected endpoint with a limited number of tries, while the wait for termination
 * resends without limit. A file must be opened by next_file before read: one RETR brings its
 * header, further ones bring data chunks until an empty chunk ends it. Control and file requests
 * are stamped from the same link state. The two functions at the end pull the current file through
 * read into a child process or a file.
 */
#include "netinstall/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"
#include "disk/child_stream.h"
#include "packages/installer_process.h"

namespace {

constexpr int kBlockSize = 4096;

// The next newline in [from, end), or null.
const char* find_newline(const char* from, const char* end) {
    // from may equal end, as after a newline in the last byte: the size is then 0 and the result
    // null.
    return static_cast<const char*>(std::memchr(from, '\n', size_t(end - from)));
}

// Clears packet and writes text (length bytes, which may include a zero).
void write_request(NetPacket& packet, const char* text, uint16_t length) {
    // Clearing comes first, since it would wipe the text. No end zero is copied unless length
    // counts it.
    packet.clear();
    std::memcpy(packet.payload(), text, length);
}

}  // namespace

bool parse_offer(const char* payload, size_t length, bool* keep) {
    *keep = false;
    const char* end = payload + length;
    const char* first = find_newline(payload, end);
    if (!first) return false;
    const char* second = find_newline(first + 1, end);
    if (!second) return false;
    if (size_t(second - first - 1) > NET_OFFER_LINE_LIMIT) return false;
    // The third line is optional and does not decide the result: "OFFR\n\nkeep\n" has newlines at
    // 4, 5 and 10, and 10 - 5 - 1 = 4 characters match. Without the last newline the offer is
    // still taken, with keep false.
    const char* third = find_newline(second + 1, end);
    *keep = third && third - second - 1 == 4 && std::memcmp(second + 1, "keep", 4) == 0;
    return true;
}

bool parse_file_header(const char* payload, size_t length, char* name, size_t* name_length,
                       int32_t* size) {
    // The results are set before the first check, so a payload refused early leaves an empty name
    // and size 0. name must have room for NET_NAME_FIELD + 1 bytes.
    name[0] = 0;
    *name_length = 0;
    *size = 0;
    if (length < 4 || std::memcmp(payload, "FILE", 4) != 0) return false;
    const char* end = payload + length;
    const char* first = find_newline(payload, end);
    if (!first) return false;
    const char* second = find_newline(first + 1, end);
    if (!second) return false;
    size_t full = size_t(second - first - 1);
    size_t kept = std::min(full, NET_NAME_FIELD);
    std::memcpy(name, first + 1, kept);
    name[kept] = 0;
    *name_length = full;
    const char* third = find_newline(second + 1, end);
    if (!third) third = end;
    // The payload has no end zero of its own, so strtol gets a copy of at most 31 characters. An
    // empty size line reads as 0 and is accepted; "3000000000" becomes 2147483647; "-1" is stored
    // in size but refused.
    char number[32] = {};
    std::memcpy(number, second + 1, std::min(size_t(third - second - 1), sizeof number - 1));
    // atoi's reading (blanks, sign, digits), kept within 32 bits.
    long value = strtol(number, nullptr, 10);
    *size = int32_t(std::clamp(value, long(INT32_MIN), long(INT32_MAX)));
    return *size >= 0;
}

bool configuration_path(const char* name, char* path, size_t capacity) {
    if (name[0] == 0 || std::strchr(name, '/')) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    int n = snprintf(path, capacity, "/mnt/%s", name);
    // snprintf returns the length the whole path needs, so a result equal to capacity was cut.
    // With capacity 16 a name of 10 characters fits (5 + 10 = 15), one of 11 does not.
    return n > 0 && size_t(n) < capacity;
}

FileReceiver::FileReceiver(LinkEndpoint& endpoint, LinkState& link) : endpoint_(endpoint), link_(link) {
    reply.clear();
}

bool FileReceiver::open_next() {
    // Equal position and length mark the chunk as used up, so the first read after the header
    // fetches data.
    size = 0;
    chunk_length = 0;
    chunk_position = 0;
    NetPacket request;
    write_request(request, "RETR", 4);
    link_.stamp(request, 4);
    int n = exchange(endpoint_, link_, request, reply, NET_TRY_MICROSECONDS, NET_FILE_TRIES);
    if (n < 0) return false;
    return parse_file_header(reply.text(), reply.length(), name, &name_length, &size);
}

// A chunk of 1000 bytes read with capacity 600 gives 600, then 400, and the next call sends a new
// RETR. capacity must be above 0, since a count of 0 means the end. Callers stop at that 0: both
// counters are equal again, and another call would request more.
int FileReceiver::read(void* buffer, size_t capacity) {
    if (chunk_position == chunk_length) {
        NetPacket request;
        write_request(request, "RETR", 4);
        link_.stamp(request, 4);
        if (exchange(endpoint_, link_, request, reply, NET_TRY_MICROSECONDS, NET_FILE_TRIES) < 0) return -1;
        chunk_length = reply.length();
        chunk_position = 0;
        if (chunk_length == 0) return 0;
    }
    size_t count = std::min(capacity, size_t(chunk_length - chunk_position));
    std::memcpy(buffer, reply.payload() + chunk_position, count);
    chunk_position += int32_t(count);
    return int(count);
}

int NetInstallClient::request(const char* text, uint16_t length, NetPacket& reply, int tries) {
    LinkEndpoint* endpoint = selected();
    if (!endpoint) return -1;
    NetPacket packet;
    write_request(packet, text, length);
    link_.stamp(packet, length);
    return exchange(*endpoint, link_, packet, reply, NET_TRY_MICROSECONDS, tries);
}

bool NetInstallClient::fetch_drivers() {
    if (!has_interfaces()) return false;
    utsname system;
    if (uname(&system) != 0) system.release[0] = 0;
    NetPacket packet;
    NetPacket reply;
    do {
        packet.clear();
        int n = snprintf(packet.text(), NET_MAX_PAYLOAD, "%s\n%s", "DRVR", system.release);
        // snprintf reports the uncut length, so it is limited to what the packet holds. The end
        // zero is sent too: "DRVR\nabc" is 8 characters and goes out as 9 bytes.
        n = std::min(n, NET_MAX_PAYLOAD - 1);
        // The result is not needed: the wait takes replies in any case.
        (void)broadcast(packet, uint16_t(n + 1));
    } while (!await_offer(reply, "OFDR"));
    return next_file(nullptr, 0, nullptr);
}

bool NetInstallClient::find_server(const char* line1, const char* line2, const char* label, bool* keep) {
    if (!has_interfaces()) return false;
    NetPacket packet;
    NetPacket reply;
    // Without a server this never returns; false comes back only when there are no interfaces. A
    // YACK left unanswered after its five tries starts the search again, with keep cleared.
    for (;;) {
        *keep = false;
        packet.clear();
        int n = snprintf(packet.text(), NET_MAX_PAYLOAD, "%s\n%s\n%s\n%s\n%s\n", "DSCV", line1, line2, label,
                         "i386");
        n = std::min(n, NET_MAX_PAYLOAD - 1);
        (void)broadcast(packet, uint16_t(n + 1));
        bool offered = false;
        // A malformed offer is dropped and the wait taken up again, so another server's offer can
        // still be used before the next broadcast.
        while (await_offer(reply, "OFFR")) {
            if (parse_offer(reply.text(), reply.length(), keep)) {
                offered = true;
                break;
            }
        }
        if (!offered) continue;
        NetPacket answer;
        if (request("YACK\n", 5, answer, NET_CONTROL_TRIES) >= 0) return true;
    }
}

bool NetInstallClient::start_transfer() {
    NetPacket answer;
    // Any reply that exchange takes counts as success; its contents are not looked at.
    return request("STRT", 4, answer, NET_CONTROL_TRIES) >= 0;
}

bool NetInstallClient::next_file(char* name, size_t capacity, int32_t* size) {
    current_file_.reset();
    name_cut_ = false;
    LinkEndpoint* endpoint = selected();
    if (!endpoint) return false;
    // This receiver stays current even if its header fails, so after false the caller must not go
    // on to read.
    current_file_ = std::make_unique<FileReceiver>(*endpoint, link_);
    if (!current_file_->open_next()) return false;
    if (size) *size = current_file_->size;
    if (name && capacity > 0) {
        size_t kept = std::min(std::strlen(current_file_->name), capacity - 1);
        std::memcpy(name, current_file_->name, kept);
        name[kept] = 0;
        // Set when either limit shortened the name: a line of 100 characters keeps 80 in the
        // receiver, and 100 > 80 even if capacity is 256. With a null name it stays false.
        name_cut_ = current_file_->name_length > kept;
    }
    return true;
}

// The pointer leads into the current receiver and is dead after the next call of next_file.
const char* NetInstallClient::file_name() const { return current_file_ ? current_file_->name : ""; }

int NetInstallClient::read(void* buffer, size_t capacity) {
    if (!current_file_) return -1;
    return current_file_->read(buffer, capacity);
}

void NetInstallClient::wait_for_termination() {
    LinkEndpoint* endpoint = selected();
    if (!endpoint) return;
    NetPacket packet;
    write_request(packet, "WTRM", 4);
    link_.stamp(packet, 4);
    NetPacket reply;
    // attempt runs 0, 1, 0, 1 and so on, so send_request never sees a higher number however long
    // the wait lasts.
    for (int attempt = 0;; attempt = (attempt + 1) % 2) {
        bool framed;
        (void)send_request(*endpoint, link_, packet, attempt, &framed);
        // One second for the whole round: each wait lowers window by the time it took, so stray
        // packets cannot put off the next resend.
        timeval window{1, 0};
        for (;;) {
            int n = endpoint->wait_with_console(reply.bytes, &window);
            // The key press is left unread for the caller, who cannot tell from the return whether
            // it or TERM ended the wait.
            if (n == -2) return;
            if (n <= 0) break;
            if (!link_.accept(reply, n)) continue;
            if (reply.length() >= 4 && std::memcmp(reply.payload(), "TERM", 4) == 0) return;
        }
        // Reached only when the round ended without TERM or console input, so a framed request is
        // noted as failed here.
        if (framed) note_frame_try(link_, false);
    }
}

bool receive_into_installer(NetInstallClient& client, const char* root, bool init_flag) {
    // The child must not inherit unwritten console output.
    fflush(stdout);
    FILE* stream = start_package_installer(root, init_flag);
    if (!stream) {
        printf("\nFATAL ERROR: couldn't start install\n");
        return false;
    }
    char buffer[kBlockSize];
    for (;;) {
        int n = client.read(buffer, sizeof buffer);
        if (n < 0) {
            printf("\nFATAL ERROR: bad network connection\n");
            (void)ChildStream::close_and_wait(stream);
            return false;
        }
        // The end of the file is tested first, since fwrite of 0 bytes returns 0 and would look
        // like an error. The data is one item, so a partial write also gives 0. Both cases leave
        // through finish_package_installer, which is told which one it was.
        if (n == 0 || fwrite(buffer, size_t(n), 1, stream) != 1) {
            if (finish_package_installer(stream, n == 0)) return true;
            // Never answered as finished: the server must not take the
            // installation for done.
            report_package_not_installed(client.file_name());
            return false;
        }
    }
}

bool receive_into_file(NetInstallClient& client, const char* path) {
    // A link or a special file that an earlier package planted at path would
    // take the write out of the new root or onto a device: only a regular
    // file is written (a FIFO fails to open instead of blocking).
    base::Fd file(base::open_retry(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644));
    struct stat status;
    // The check is made on the open descriptor, not on path, so the file examined is the one
    // written even if path changes meanwhile.
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        printf("\nFATAL ERROR: couldn't make a file\n");
        return false;
    }
    char buffer[kBlockSize];
    for (;;) {
        int n = client.read(buffer, sizeof buffer);
        if (n < 0) {
            file.reset();
            printf("\nFATAL ERROR: bad network connection\n");
            return false;
        }
        if (n == 0) return true;
        if (!base::write_all(file.get(), buffer, size_t(n))) {
            // Saved first, because closing the file or printing may change errno before strerror
            // reads it. What was written so far stays at path.
            int error = errno;
            file.reset();
            printf("\nFATAL ERROR: installation failed: %s\n", strerror(error));
            return false;
        }
    }
}
