// Drives the network installation client step by step for the system
// tests, one result line per step. Runs only inside a network namespace
// other than its parent's (as under "ip netns exec"): discovery changes
// every interface it sees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netinstall/protocol.h"
#include "netinstall/transport.h"
#include "own_namespace.h"

namespace {

// Reads one line from descriptor 0 byte by byte, leaving the rest unread.
void read_stdin_line() {
    char c;
    // End of input or a read error also ends the wait, so a closed descriptor 0 cannot hang the
    // run. Buffered stdio could take later lines too, and leave a second wait nothing to read.
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
}

// Both arguments are passed every time, text first, so a format that prints a number must consume
// a before b. That is why fixed messages end in "%s": "frames off%s" prints "frames off". The
// flush lets a reader on a pipe see each result before the next step starts.
void say(const char* format, const std::string& a = "", long b = 0) {
    printf(format, a.c_str(), b);
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!in_own_network_namespace()) {
        fprintf(stderr, "net_client_probe: refusing to run outside a network namespace of its own\n");
        return 2;
    }
    NetInstallClient client;
    // One client serves all steps, so what an earlier step leaves in it carries over to the later
    // ones.
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        // Takes the word after the step and moves i onto it, so the loop does not treat it as a
        // step: in "read 100 next", i goes from "read" to "100", then to "next". A missing word
        // gives "", which atol turns into 0.
        auto argument = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "no-frames") {
            // Requests as link-level broadcasts, as clients sent them before.
            client.set_frames(false);
            say("frames off%s");
        } else if (step == "list") {
            say("endpoints %s%ld", "", client.endpoint_count());
            for (uint32_t k = 0; k < client.endpoint_count(); ++k)
                printf("endpoint %u %s\n", k, client.interface_address_text(k));
            fflush(stdout);
        } else if (step == "drivers") {
            say(client.fetch_drivers() ? "drivers ok%s" : "drivers fail%s");
        } else if (step == "find") {
            bool keep = false;
            bool found = client.find_server("probe line one", "probe line two", "probelabel", &keep);
            printf("server %s %s keep %d\n", found ? "ok" : "fail", client.server_address_text(), keep);
            fflush(stdout);
        } else if (step == "start") {
            say(client.start_transfer() ? "start ok%s" : "start fail%s");
        } else if (step == "next") {
            char name[32];
            int32_t size = 0;
            if (client.next_file(name, sizeof name, &size))
                printf("file %s %d cut %d\n", name, size, client.name_was_cut());
            else
                printf("end\n");
            fflush(stdout);
        } else if (step == "read") {
            size_t capacity = size_t(atol(argument()));
            char buffer[8192];
            // "read 100000" asks for 8192 bytes; a negative number becomes a huge size_t and is
            // cut the same way.
            if (capacity > sizeof buffer) capacity = sizeof buffer;
            say("read %s%ld", "", client.read(buffer, capacity));
        } else if (step == "save") {
            const char* path = argument();
            say(receive_into_file(client, path) ? "save ok%s" : "save fail%s");
        } else if (step == "saveall") {
            std::string directory = argument();
            char name[32];
            int32_t size = 0;
            while (client.next_file(name, sizeof name, &size)) {
                printf("file %s %d\n", name, size);
                fflush(stdout);
                if (!receive_into_file(client, (directory + "/" + name).c_str())) {
                    say("save fail%s");
                    // Unlike "save", a failure here ends the run with status 1 and skips the
                    // remaining steps.
                    return 1;
                }
            }
            say("end%s");
        } else if (step == "install") {
            const char* root = argument();
            say(receive_into_installer(client, root, false) ? "install ok%s" : "install fail%s");
        } else if (step == "wait") {
            client.wait_for_termination();
            say("terminated%s");
        } else if (step == "broadcast") {
            long count = atol(argument());
            NetPacket packet;
            for (long k = 0; k < count; ++k) {
                packet.clear();
                // The numbering starts at 1, and n + 1 counts the terminating zero:
                // "DRVR\nbroadcast 1" has 16 characters, so the length passed is 17.
                int n = snprintf(packet.text(), NET_MAX_PAYLOAD, "DRVR\nbroadcast %ld", k + 1);
                (void)client.broadcast(packet, uint16_t(n + 1));
            }
            // The count is the number asked for, since the result of each broadcast is dropped.
            printf("broadcast %ld endpoints %u\n", count, client.endpoint_count());
            fflush(stdout);
        } else if (step == "state") {
            const LinkState& link = client.link();
            printf("state sent %u received %u selected %d\n", link.sent_sequence, link.received_sequence,
                   client.selected_endpoint());
            fflush(stdout);
        } else if (step == "pause") {
            say("paused%s");
            read_stdin_line();
        } else {
            fprintf(stderr, "net_client_probe: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    // Steps that print "fail" still end here with status 0, except "saveall", so the caller must
    // read the result lines.
    return 0;
}
