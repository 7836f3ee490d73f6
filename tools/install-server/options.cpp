#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The client keeps names of up to 31 characters.
constexpr size_t kNameLimit = 31;
constexpr size_t kOfferLineLimit = 512;

const char kUsage[] =
    "usage: install-server -i INTERFACE -d DRIVERS.opk [options] FILE...\n"
    "\n"
    "Answers network installation clients on one interface (UDP port 5000,\n"
    "replies broadcast to 255.255.255.255:5000). Every client first gets the\n"
    "driver package, then FILE... in the given order: packages (.opk) and\n"
    "configuration files (names ending in .scr, written into the new root).\n"
    "\n"
    "options:\n"
    "  -i, --interface NAME  network interface to serve (required)\n"
    "  -d, --drivers FILE    driver package installed into the installation\n"
    "                        environment (required)\n"
    "  -k, --keep            ask clients to keep the old configuration\n"
    "  -n, --count N         exit after N clients were told to terminate\n"
    "      --identity TEXT   server line of the offer (default: install-server HOST)\n"
    "  -h, --help            show this text\n";

// Error line on standard error; always false.
bool fail(int* exit_status, const char* format, const char* value) {
    fprintf(stderr, "install-server: ");
    fprintf(stderr, format, value);
    fprintf(stderr, "\n(try --help)\n");
    *exit_status = 2;
    return false;
}

// Checks that path is a readable regular file and derives its name.
bool served_file(const char* path, ServedFile* file, int* exit_status) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return fail(exit_status, "not a regular file: %s", path);
    if (access(path, R_OK) != 0) return fail(exit_status, "cannot read %s", path);
    const char* slash = std::strrchr(path, '/');
    file->path = path;
    file->name = slash ? slash + 1 : path;
    if (file->name.empty() || file->name.size() > kNameLimit)
        return fail(exit_status, "file name must have 1 to 31 characters: %s", path);
    for (char c : file->name)
        if (static_cast<unsigned char>(c) < 0x20) return fail(exit_status, "control character in %s", path);
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, ServerOptions* options, int* exit_status) {
    const char* drivers = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&](const char* option) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)option;
            return argv[++i];
        };
        if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
            fputs(kUsage, stdout);
            *exit_status = 0;
            return false;
        } else if (!std::strcmp(arg, "-i") || !std::strcmp(arg, "--interface")) {
            const char* v = value(arg);
            if (!v) return fail(exit_status, "%s needs an interface name", arg);
            options->interface = v;
        } else if (!std::strcmp(arg, "-d") || !std::strcmp(arg, "--drivers")) {
            drivers = value(arg);
            if (!drivers) return fail(exit_status, "%s needs a file", arg);
        } else if (!std::strcmp(arg, "-k") || !std::strcmp(arg, "--keep")) {
            options->keep = true;
        } else if (!std::strcmp(arg, "-n") || !std::strcmp(arg, "--count")) {
            const char* v = value(arg);
            if (!v) return fail(exit_status, "%s needs a number", arg);
            char* end = nullptr;
            options->count = strtol(v, &end, 10);
            if (*v == 0 || *end != 0 || options->count < 1) return fail(exit_status, "bad count: %s", v);
        } else if (!std::strcmp(arg, "--identity")) {
            const char* v = value(arg);
            if (!v) return fail(exit_status, "%s needs a text", arg);
            options->identity = v;
        } else if (!std::strcmp(arg, "--")) {
            for (++i; i < argc; ++i) files.push_back(argv[i]);
        } else if (arg[0] == '-' && arg[1] != 0) {
            return fail(exit_status, "unknown option %s", arg);
        } else {
            files.push_back(arg);
        }
    }
    if (options->interface.empty()) return fail(exit_status, "%s", "no interface given (-i)");
    if (options->interface.size() > 15) return fail(exit_status, "interface name too long: %s", options->interface.c_str());
    if (!drivers) return fail(exit_status, "%s", "no driver package given (-d)");
    if (!served_file(drivers, &options->drivers, exit_status)) return false;
    for (const char* path : files) {
        ServedFile file;
        if (!served_file(path, &file, exit_status)) return false;
        options->files.push_back(file);
    }
    if (options->identity.empty()) {
        char host[256] = "unknown";
        gethostname(host, sizeof host - 1);
        options->identity = std::string("install-server ") + host;
    }
    if (options->identity.size() > kOfferLineLimit || options->identity.find('\n') != std::string::npos)
        return fail(exit_status, "%s", "identity must be one line of at most 512 characters");
    return true;
}
