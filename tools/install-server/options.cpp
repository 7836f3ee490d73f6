#include "options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sealed_copy.h"

namespace {

constexpr size_t kOfferLineLimit = 512;
// MiB of --seal-limit at most: a mebibyte count that stays far from
// overflowing in bytes.
constexpr long kSealLimitMost = 1L << 30;

const char kUsage[] =
    "usage: install-server -i INTERFACE -d DRIVERS.opk [options] FILE...\n"
    "       install-server -i INTERFACE --plans DIR [options]\n"
    "\n"
    "Answers network installation clients on one interface (UDP port 5000).\n"
    "Every client first gets a driver package, then its files in order:\n"
    "packages (.opk) and configuration files (names ending in .scr, written\n"
    "into the new root; each is checked first as the router will check it).\n"
    "Offers are IP broadcasts; every other reply is an Ethernet frame to the\n"
    "client's own hardware address.\n"
    "\n"
    "With --plans, DIR holds one plan per router (52-54-00-12-34-56.plan, its\n"
    "hardware address) and default.plan for the others; lines:\n"
    "  keep yes|no            ask the router to keep its old configuration\n"
    "  drivers RELEASE FILE   driver package for that kernel release\n"
    "  drivers * FILE         driver package for any other release\n"
    "  file PATH              a package or .scr file, in serving order\n"
    "Paths are relative to DIR; '#' starts a comment. SIGHUP reads the plans\n"
    "again; a conversation keeps the plan it started with.\n"
    "\n"
    "options:\n"
    "  -i, --interface NAME  network interface to serve (required)\n"
    "  -d, --drivers FILE    driver package installed into the installation\n"
    "                        environment (without --plans: required)\n"
    "  -k, --keep            ask clients to keep the old configuration\n"
    "  -p, --plans DIR       a plan per router, instead of -d, -k and FILE...\n"
    "  -e, --events FILE     append every event to FILE as a JSON line\n"
    "  -n, --count N         exit after N clients were told to terminate\n"
    "      --max-clients N   conversations held at once (default 256)\n"
    "      --threads N       serving threads (default: one per processor it may\n"
    "                        run on)\n"
    "      --broadcast-replies  send every reply as an IP broadcast\n"
    "      --identity TEXT   server line of the offer (default: install-server HOST)\n"
    "      --require-signed DIR  start only if every package and .scr file of\n"
    "                        every plan, driver packages included, is signed by\n"
    "                        a key in DIR (its NAME.pub files, read once at\n"
    "                        start); SIGHUP holds the plans read again to the\n"
    "                        same keys\n"
    "      --seal-limit MB   hold up to MB MiB of the files in sealed copies in\n"
    "                        memory, served as checked without reading or\n"
    "                        hashing them again; the other files are read\n"
    "                        from disk (default: a quarter of the memory, at\n"
    "                        most 1024; 0: none)\n"
    "  -h, --help            show this text\n";

// Error line on standard error; always false.
bool fail(int* exit_status, const char* format, const char* value) {
    // The format must hold exactly one %s, for value. Text from the command line is passed only as
    // value, so a percent sign in it is printed and not interpreted; fixed messages use "%s" as
    // their format.
    fprintf(stderr, "install-server: ");
    fprintf(stderr, format, value);
    fprintf(stderr, "\n(try --help)\n");
    *exit_status = 2;
    return false;
}

// A positive decimal number; false when text is anything else.
bool positive_number(const char* text, long* value) {
    char* end = nullptr;
    *value = strtol(text, &end, 10);
    // Text that is empty leaves end at its terminator too, hence the first test. "12x" stops at
    // the x and is refused, as are 0 and negative numbers. The value is written even when the
    // result is false.
    return *text != 0 && *end == 0 && *value >= 1;
}

// A decimal number from 0; false when text is anything else.
bool count_number(const char* text, long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return *text != 0 && *end == 0 && errno == 0 && *value >= 0;
}

// What /proc/meminfo says, or nothing when it cannot be read.
std::string meminfo_text() {
    std::ifstream in("/proc/meminfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool parse_options(int argc, char** argv, ServerOptions* options, int* exit_status) {
    bool have_drivers = false;
    bool have_seal_limit = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto is = [&](const char* short_name, const char* long_name) {
            return (short_name && !std::strcmp(arg, short_name)) || !std::strcmp(arg, long_name);
        };
        if (is("-h", "--help")) {
            fputs(kUsage, stdout);
            *exit_status = 0;
            return false;
        } else if (is("-i", "--interface")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs an interface name", arg);
            options->interface = v;
        } else if (is("-d", "--drivers")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a file", arg);
            options->drivers = v;
            have_drivers = true;
        } else if (is("-p", "--plans")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a directory", arg);
            options->plans = v;
        } else if (is("-e", "--events")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a file", arg);
            options->events = v;
        } else if (is("-k", "--keep")) {
            options->keep = true;
        } else if (is("-n", "--count")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a number", arg);
            if (!positive_number(v, &options->count)) return fail(exit_status, "bad count: %s", v);
        } else if (is(nullptr, "--max-clients")) {
            const char* v = value();
            long limit = 0;
            if (!v) return fail(exit_status, "%s needs a number", arg);
            if (!positive_number(v, &limit) || limit > 100000) return fail(exit_status, "bad client limit: %s", v);
            options->max_clients = size_t(limit);
        } else if (is(nullptr, "--threads")) {
            const char* v = value();
            long threads = 0;
            if (!v) return fail(exit_status, "%s needs a number", arg);
            if (!positive_number(v, &threads) || threads > 1024) return fail(exit_status, "bad thread count: %s", v);
            options->threads = threads;
        } else if (is(nullptr, "--broadcast-replies")) {
            options->broadcast_replies = true;
        } else if (is(nullptr, "--require-signed")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a directory", arg);
            options->require_signed = v;
        } else if (is(nullptr, "--seal-limit")) {
            const char* v = value();
            long limit = 0;
            if (!v) return fail(exit_status, "%s needs a number of MiB", arg);
            if (!count_number(v, &limit) || limit > kSealLimitMost) return fail(exit_status, "bad seal limit: %s", v);
            options->seal_limit_mb = uint64_t(limit);
            have_seal_limit = true;
        } else if (is(nullptr, "--identity")) {
            const char* v = value();
            if (!v) return fail(exit_status, "%s needs a text", arg);
            options->identity = v;
        } else if (!std::strcmp(arg, "--")) {
            for (++i; i < argc; ++i) options->files.push_back(argv[i]);
        } else if (arg[0] == '-' && arg[1] != 0) {
            return fail(exit_status, "unknown option %s", arg);
        } else {
            options->files.push_back(arg);
        }
    }
    if (options->interface.empty()) return fail(exit_status, "%s", "no interface given (-i)");
    if (options->interface.size() > 15) return fail(exit_status, "interface name too long: %s", options->interface.c_str());
    if (!options->plans.empty()) {
        if (have_drivers || options->keep || !options->files.empty())
            return fail(exit_status, "%s", "--plans replaces -d, -k and FILE...: the plans name them");
    } else if (!have_drivers) {
        return fail(exit_status, "%s", "no driver package given (-d)");
    }
    if (!have_seal_limit) options->seal_limit_mb = default_seal_limit_mb(meminfo_text());
    if (options->identity.empty()) {
        char host[256] = "unknown";
        gethostname(host, sizeof host - 1);
        options->identity = std::string("install-server ") + host;
    }
    if (options->identity.size() > kOfferLineLimit || options->identity.find('\n') != std::string::npos)
        return fail(exit_status, "%s", "identity must be one line of at most 512 characters");
    return true;
}
