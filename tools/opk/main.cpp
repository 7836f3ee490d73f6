// opk: builds, inspects, verifies and installs package (.opk) files with
// the package library's own code.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/fd_stream.h"
#include "libinstall/package_builder.h"
#include "libinstall/package_info.h"
#include "libinstall/package_install.h"
#include "libinstall/package_stream.h"

namespace {

constexpr const char* kUsage =
    "usage: opk COMMAND [OPTIONS] ARGUMENTS\n"
    "commands:\n"
    "  build SRCDIR OUT.opk      make a package from a directory tree\n"
    "  info FILE                 show a package's metadata\n"
    "  verify FILE               check a package's headers and digest\n"
    "  list FILE                 list a package's members\n"
    "  install FILE --root DIR   install a package below DIR\n"
    "'opk COMMAND --help' describes each command.\n";

constexpr const char* kBuildHelp =
    "usage: opk build [--owner=UID:GID] [--mtime=SECONDS] SRCDIR OUT.opk\n"
    "Makes OUT.opk from SRCDIR: its metadata from SRCDIR/PKGINFO, its contents\n"
    "the rest of the tree in sorted order. Owners and times are the files' own\n"
    "unless --owner or --mtime fix them; when SOURCE_DATE_EPOCH is set and\n"
    "--mtime is not given, every time is SOURCE_DATE_EPOCH, so that the same\n"
    "tree always gives the same file.\n";
constexpr const char* kInfoHelp =
    "usage: opk info FILE\n"
    "Verifies FILE and prints its name, version, description and dependencies.\n";
constexpr const char* kVerifyHelp =
    "usage: opk verify FILE\n"
    "Reads the whole of FILE, checking its metadata, every header and its\n"
    "digest. Exit status 0 when it is a valid package.\n";
constexpr const char* kListHelp =
    "usage: opk list FILE\n"
    "Lists the members of FILE (type and mode, owner, size, time, path) and\n"
    "fails when the package is not valid.\n";
constexpr const char* kInstallHelp =
    "usage: opk install [--keep-existing] [--no-record] FILE --root DIR\n"
    "Installs FILE ('-' for standard input) below DIR: nothing is moved into\n"
    "place before the digest matched, and on failure DIR is left unchanged.\n"
    "  --keep-existing  refuse the package when one of its files exists\n"
    "  --no-record      do not record it in DIR/var/pdb/\n";

bool wants_help(std::vector<std::string> const& args) {
    for (std::string const& arg : args) {
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

int usage_error(const char* help, std::string const& problem) {
    std::fprintf(stderr, "opk: %s\n%s", problem.c_str(), help);
    return 2;
}

bool parse_number(std::string_view text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::string copy(text);
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

int run_build(std::vector<std::string> const& args) {
    libinstall::BuildOptions options;
    std::vector<std::string> operands;
    bool mtime_given = false;
    for (std::string const& arg : args) {
        long long a, b;
        if (arg.rfind("--owner=", 0) == 0) {
            std::string value = arg.substr(8);
            std::size_t colon = value.find(':');
            if (colon == std::string::npos || !parse_number(value.substr(0, colon), a) ||
                !parse_number(value.substr(colon + 1), b) || a < 0 || b < 0 || a > 0xffffffffll ||
                b > 0xffffffffll) {
                return usage_error(kBuildHelp, "bad --owner value '" + value + "'");
            }
            options.uid = static_cast<std::uint32_t>(a);
            options.gid = static_cast<std::uint32_t>(b);
        } else if (arg.rfind("--mtime=", 0) == 0) {
            if (!parse_number(arg.substr(8), a)) return usage_error(kBuildHelp, "bad --mtime value");
            options.mtime = a;
            mtime_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(kBuildHelp, "unknown option " + arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 2) return usage_error(kBuildHelp, "build needs SRCDIR and OUT.opk");
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && !mtime_given) {
        long long value;
        if (!parse_number(epoch, value)) return usage_error(kBuildHelp, "bad SOURCE_DATE_EPOCH");
        options.mtime = value;
    }
    std::string why;
    if (!libinstall::build_package(operands[0], operands[1], options, why)) {
        std::fprintf(stderr, "opk: build: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

// Reads and verifies the one FILE operand into package; false after the message.
bool read_package(const char* help, std::vector<std::string> const& args, PackageFile& package, int& status) {
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
        status = usage_error(help, "expected one FILE");
        return false;
    }
    if (!package.readFrom(args[0])) {
        std::fprintf(stderr, "opk: %s: not a valid package: %s\n", args[0].c_str(), package.readError().c_str());
        status = 1;
        return false;
    }
    return true;
}

int run_info(std::vector<std::string> const& args) {
    PackageFile package;
    int status = 0;
    if (!read_package(kInfoHelp, args, package, status)) return status;
    std::string depends;
    for (PackageDep const& dep : package.dependencies) depends += (depends.empty() ? "" : " ") + dep.name;
    std::printf("name: %s\nversion: %s\ndescription: %s\ndepends: %s\n", package.name.c_str(),
                package.version.c_str(), package.description.c_str(), depends.c_str());
    return 0;
}

int run_verify(std::vector<std::string> const& args) {
    PackageFile package;
    int status = 0;
    if (!read_package(kVerifyHelp, args, package, status)) return status;
    std::printf("%s: OK (%s)\n", args[0].c_str(), package.getFullName().c_str());
    return 0;
}

std::string mode_text(libinstall::TarEntry const& entry) {
    static const char types[] = "-hlcbdp";
    std::string text(1, types[static_cast<int>(entry.type)]);
    static const char bits[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) text += (entry.mode >> (8 - i)) & 1 ? bits[i] : '-';
    if (entry.mode & 04000) text[3] = text[3] == 'x' ? 's' : 'S';
    if (entry.mode & 02000) text[6] = text[6] == 'x' ? 's' : 'S';
    if (entry.mode & 01000) text[9] = text[9] == 'x' ? 't' : 'T';
    return text;
}

int run_list(std::vector<std::string> const& args) {
    if (args.size() != 1) return usage_error(kListHelp, "expected one FILE");
    base::Fd fd(base::open_retry(args[0].c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "opk: %s: %s\n", args[0].c_str(), std::strerror(errno));
        return 1;
    }
    libinstall::FdInputStream in(fd.get());
    libinstall::PackageStream package(in);
    std::string out;
    int got = package.read_info() ? 1 : -1;
    while (got > 0 && (got = package.next()) > 0) {
        libinstall::TarEntry const& entry = package.entry();
        char when[32];
        std::time_t t = static_cast<std::time_t>(entry.mtime);
        std::tm tm;
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", gmtime_r(&t, &tm));
        char line[128];
        std::snprintf(line, sizeof line, "%s %u/%u %12llu %s ", mode_text(entry).c_str(), entry.uid, entry.gid,
                      static_cast<unsigned long long>(entry.size), when);
        out += line + package.path();
        if (entry.type == libinstall::TarType::directory) out += '/';
        if (entry.type == libinstall::TarType::symlink) out += " -> " + entry.link;
        if (entry.type == libinstall::TarType::hardlink) out += " link to " + package.link_path();
        if (entry.type == libinstall::TarType::chardev || entry.type == libinstall::TarType::blockdev) {
            out += " (" + std::to_string(entry.devmajor) + "," + std::to_string(entry.devminor) + ")";
        }
        out += '\n';
    }
    if (got < 0) {
        std::fprintf(stderr, "opk: %s: not a valid package: %s\n", args[0].c_str(), package.error().c_str());
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int run_install(std::vector<std::string> const& args) {
    libinstall::InstallOptions options;
    std::string file;
    bool have_root = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        if (arg == "--root" && i + 1 < args.size()) {
            options.root = args[++i];
            have_root = true;
        } else if (arg.rfind("--root=", 0) == 0) {
            options.root = arg.substr(7);
            have_root = true;
        } else if (arg == "--keep-existing") {
            options.replace = false;
        } else if (arg == "--no-record") {
            options.record = false;
        } else if (arg != "-" && arg.size() > 1 && arg[0] == '-') {
            return usage_error(kInstallHelp, "unknown option " + arg);
        } else if (file.empty()) {
            file = arg;
        } else {
            return usage_error(kInstallHelp, "more than one FILE");
        }
    }
    if (file.empty() || !have_root) return usage_error(kInstallHelp, "install needs FILE and --root DIR");
    base::Fd fd;
    if (file != "-") {
        fd.reset(base::open_retry(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            std::fprintf(stderr, "opk: %s: %s\n", file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    options.source = file == "-" ? "standard input" : file;
    libinstall::FdInputStream in(file == "-" ? 0 : fd.get());
    // The library names the package and the reason on standard error.
    return libinstall::install_package(in, options, nullptr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    struct Command {
        const char* name;
        const char* help;
        int (*run)(std::vector<std::string> const&);
    };
    static const Command commands[] = {
        {"build", kBuildHelp, run_build},       {"info", kInfoHelp, run_info},
        {"verify", kVerifyHelp, run_verify},    {"list", kListHelp, run_list},
        {"install", kInstallHelp, run_install},
    };
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (Command const& c : commands) {
        if (command != c.name) continue;
        if (wants_help(args)) {
            std::fputs(c.help, stdout);
            return 0;
        }
        return c.run(args);
    }
    std::fprintf(stderr, "opk: unknown command '%s'\n%s", command.c_str(), kUsage);
    return 2;
}
