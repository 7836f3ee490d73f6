#include "startup/network_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "console/dialogue.h"
#include "console/text_layout.h"
#include "disk/boot_setup.h"
#include "disk/install_sequence.h"
#include "netinstall/protocol.h"
#include "netinstall/transport.h"
#include "packages/new_system_trust.h"
#include "startup/cdrom_install.h"
#include "startup/dispatch.h"
#include "startup/modules.h"

namespace {

constexpr char kIdentification[] = "quorvale-installer 1.0";
// Bound on each piece of the hardware summary, so that the discovery
// request always fits one packet.
constexpr size_t kSummaryPiece = 120;

// The value after ':' of the first line of a /proc file that begins with
// key, blanks trimmed; empty when there is none.
std::string proc_value(const char* path, const char* key) {
    FILE* file = fopen(path, "r");
    if (!file) return {};
    char line[512];
    std::string value;
    while (fgets(line, sizeof line, file)) {
        if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
        const char* colon = std::strchr(line, ':');
        if (!colon) continue;
        value = colon + 1;
        break;
    }
    fclose(file);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return value.substr(first, last - first + 1).substr(0, kSummaryPiece);
}

// Keeps a text to one line of printable characters.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Second identification line: processor, memory and the interfaces'
// hardware addresses, for the server's administrator.
std::string hardware_summary(const NetInstallClient& client) {
    std::string text = "cpu=" + proc_value("/proc/cpuinfo", "model name");
    text += "; mem=" + proc_value("/proc/meminfo", "MemTotal");
    text += "; mac=";
    for (uint32_t i = 0; i < client.endpoint_count() && i < 8; ++i) {
        if (i) text += ",";
        text += client.interface_address_text(i);
    }
    return one_line(text);
}

// Receives the server's files until its list ends; false after a fatal line.
bool receive_files(NetInstallClient& client) {
    char name[32];
    int32_t size = 0;
    while (client.next_file(name, sizeof name, &size)) {
        char path[80];
        switch (classify_received_file(name, client.name_was_cut(), size, path, sizeof path)) {
        case ReceivedFile::name_too_long:
            printf("\nFATAL ERROR: file name too long: %s\n", console_text(name).c_str());
            return false;
        case ReceivedFile::bad_name:
            printf("\nFATAL ERROR: couldn't make a file\n");
            return false;
        case ReceivedFile::package:
            if (!receive_into_installer(client, "/mnt", false)) return false;
            break;
        case ReceivedFile::configuration:
            printf("Writing configuration...\n");
            fflush(stdout);
            if (!receive_into_file(client, path)) return false;
            break;
        }
    }
    return true;
}

// The end of a successful installation: marker, trusted keys,
// post-install, the final wait for the server or the operator. False after
// the fatal line when the keys could not be written.
bool finish(NetInstallClient& client, const TargetDisk& disk) {
    base::Fd marker(base::open_retry("/mnt/CDINSTALL", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    marker.reset();
    if (!pass_on_trusted_keys("/mnt")) {
        puts(kTrustNotWritten);
        return false;
    }
    run_post_install(disk);
    installation_finished = true;
    printf("\nSoftware installed.\nPress ENTER to reboot\n");
    fflush(stdout);
    client.wait_for_termination();
    return true;
}

}  // namespace

ReceivedFile classify_received_file(const char* name, bool cut, int32_t size, char* path, size_t capacity) {
    // A cut name could have lost its ".scr" ending, or gained one.
    if (cut) return ReceivedFile::name_too_long;
    size_t length = std::strlen(name);
    if (length <= 4 || std::strcmp(name + length - 4, ".scr") != 0) return ReceivedFile::package;
    // An empty configuration file does not reach the new system.
    if (size == 0) return snprintf(path, capacity, "%s", "/empty") < int(capacity) ? ReceivedFile::configuration
                                                                                  : ReceivedFile::bad_name;
    return configuration_path(name, path, capacity) ? ReceivedFile::configuration : ReceivedFile::bad_name;
}

void read_label_file(const char* path, char* buffer, size_t capacity) {
    if (capacity == 0) return;
    buffer[0] = 0;
    FILE* file = fopen(path, "r");
    if (file) {
        if (!fgets(buffer, int(capacity), file)) buffer[0] = 0;
        fclose(file);
    }
    size_t kept = 0;
    for (size_t i = 0; buffer[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c > 0x20 && c < 0x7f) buffer[kept++] = char(c);
    }
    buffer[kept] = 0;
}

void read_disk_label(char* buffer, size_t capacity) {
    if (capacity == 0) return;
    buffer[0] = 0;
    if (base::mount_fs("/dev/fd0", "/floppy", "vfat")) {
        read_label_file("/floppy/label.txt", buffer, capacity);
        (void)base::unmount("/floppy");
    }
    if (buffer[0] == 0) snprintf(buffer, capacity, "%s", "quorvale");
}

bool install_from_network(TargetDisk& disk) {
    show_banner("remote installation");
    NetInstallClient client;
    if (!client.has_interfaces()) {
        printf("\nFATAL ERROR: no network card found\n");
        return false;
    }
    printf("\n");
    for (uint32_t i = 0; i < client.endpoint_count(); ++i) printf("mac-address: %s\n", client.interface_address_text(i));
    printf("\nWaiting for drivers...\n");
    fflush(stdout);
    if (!client.fetch_drivers()) {
        printf("\nFATAL ERROR: could not retrieve disk drivers\n");
        return false;
    }
    printf("Retrieving drivers...\n");
    if (!receive_into_installer(client, nullptr, true)) return false;
    printf("Loading drivers\n");
    fflush(stdout);
    load_modules(storage_modules);
    load_modules(usb_modules);
    if (!find_target_disk(disk)) return false;
    char label[32];
    read_disk_label(label, sizeof label);
    printf("disk label: %s\n", label);
    std::string summary = hardware_summary(client);
    bool keep = false;
    for (;;) {
        printf("\nWaiting for installation server...\n");
        fflush(stdout);
        if (client.find_server(kIdentification, summary.c_str(), label, &keep)) break;
        printf("\nCouldn't find any installation server on network\n");
        // Only a client without endpoints gets here; do not flood the console.
        sleep(1);
    }
    printf("Found server at %s\n\n", client.server_address_text());
    fflush(stdout);
    if (!run_install_sequence(disk, keep)) return false;
    printf("\n");
    fflush(stdout);
    if (!client.start_transfer()) {
        printf("\nFATAL ERROR: server refused to install\n");
        return false;
    }
    if (!receive_files(client)) return false;
    return finish(client, disk);
}
