// router-upgrade: checks a new set of packages, and the configuration as
// the new version reads it, against the running router before an upgrade
// in place, and lists the installed versions against the new ones.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "libinstall/installed_packages.h"
#include "libinstall/signature.h"
#include "upgrade/configuration.h"
#include "upgrade/package_set.h"
#include "upgrade/room.h"
#include "upgrade/last_step.h"
#include "upgrade/record.h"
#include "upgrade/source.h"
#include "upgrade/staging.h"
#include "routerconf/files.h"
#include "routerconf/script.h"
#include "routerconf/script_signature.h"

namespace {

constexpr char kUsage[] =
    "usage: router-upgrade [-y] [--allow-downgrade] SOURCE\n"
    "       router-upgrade --check | --staging FILE [--allow-downgrade] [--root DIR] [--disk DEVICE] SOURCE\n"
    "Upgrades the router in place: checks the packages of SOURCE (a directory of\n"
    "packages, or a staging image), lists the installed version of each against\n"
    "the new one, asks, then writes the staging of the new system with the\n"
    "configuration over the router's own disk and reboots into it.\n"
    "  -y                 do not ask\n"
    "  --check            only check: checks the packages of SOURCE\n"
    "                     against the router below DIR (default /), lists the\n"
    "                     versions, checks the exported configuration with the\n"
    "                     new version's router-config; writes nothing\n"
    "  --staging FILE     after the checks, make the staging image of the upgrade\n"
    "                     as FILE (a new file): the router's kernel and installation\n"
    "                     environment with its keys, the packages, the configuration\n"
    "                     signed by a key made for it alone\n"
    "  --allow-downgrade  accept packages older than the installed ones\n"
    "  --disk DEVICE      the disk the staging would be written on (default: the\n"
    "                     disk that holds DIR)\n";

// The working directory of one run, removed with all it holds.
class Scratch {
public:
    Scratch() = default;
    // Does nothing when make() was not called or failed. The error_code overload keeps a failed
    // removal from throwing out of the destructor. It runs on each return from main after scratch
    // is declared; leaving by exit() would skip it.
    ~Scratch() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // Not copyable: the destructor of the first copy to go would delete the directory the other
    // still uses.
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;

    // Makes a fresh directory below TMPDIR (default /run, a tmpfs on the
    // router: the upgrade holds everything in memory); false on failure.
    bool make() {
        char const* dir = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the pattern
        // must be a writable string, and path_ is set only once the directory exists.
        std::string pattern = std::string(dir && *dir ? dir : "/run") + "/router-upgrade.XXXXXX";
        if (!::mkdtemp(pattern.data())) return false;
        path_ = pattern;
        return true;
    }
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

// An empty disk means that main looks up the disk holding root. With check false and staging
// empty, the run is the real upgrade, which writes over the disk.
struct Options {
    bool check = false;
    bool yes = false;
    bool allow_downgrade = false;
    std::string root = "/";
    std::string disk;
    std::string staging;
    std::string source;
};

// Exit status 2 marks a wrong command line; refuse() gives 1 for an upgrade that cannot go ahead.
int usage(char const* problem) {
    std::fprintf(stderr, "router-upgrade: %s\n%s", problem, kUsage);
    return 2;
}

// Says why the upgrade cannot go ahead; exit status 1.
int refuse(std::string const& why) {
    // The second line promises an untouched router, so main calls this only before
    // write_and_reboot and prints a different message after it.
    std::fprintf(stderr, "router-upgrade: %s\nrouter-upgrade: nothing was changed\n", why.c_str());
    return 1;
}

// Gives 0 when stat fails, so the caller cannot tell a missing file from an empty one.
std::uint64_t file_size(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void print_versions(std::vector<upgrade::VersionChange> const& changes) {
    // The starting widths are the lengths of the headings "package" (7) and "installed" (9), so
    // the columns line up even when every entry is shorter.
    std::size_t width = 7, installed_width = 9;
    for (auto const& change : changes) {
        width = std::max(width, change.name.size());
        installed_width = std::max(installed_width, change.installed.size());
    }
    std::printf("%-*s  %-*s  %s\n", int(width), "package", int(installed_width), "installed", "new");
    for (auto const& change : changes) {
        // An empty version stands for absence: no installed version is a new package, no offered
        // version is one the upgrade drops. Both are shown as "-" in their column.
        char const* note = change.installed.empty() ? "  (new)" : change.offered.empty() ? "  (not in the set: removed)" : "";
        std::printf("%-*s  %-*s  %s%s\n", int(width), change.name.c_str(), int(installed_width),
                    change.installed.empty() ? "-" : change.installed.c_str(),
                    change.offered.empty() ? "-" : change.offered.c_str(), note);
    }
}

// Asks on the terminal; true for an answer beginning with y.
bool confirmed() {
    std::printf("Write the new system over this router's disk and reboot into it? [y/N] ");
    std::fflush(stdout);
    char answer[16] = {};
    // End of input counts as no, so a run without a terminal and without -y does not write. Only
    // the first character is judged, so "yes" and "Y" both agree.
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-y") {
            options.yes = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--allow-downgrade") {
            options.allow_downgrade = true;
        } else if ((arg == "--root" || arg == "--disk" || arg == "--staging") && i + 1 < argc) {
            (arg == "--root" ? options.root : arg == "--disk" ? options.disk : options.staging) = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            // An option that takes a value also ends up here when it is the last argument, because
            // the branch above needs a following argument.
            return usage(("unknown option " + arg).c_str());
        } else if (options.source.empty()) {
            options.source = arg;
        } else {
            return usage("one SOURCE only");
        }
    }
    if (options.source.empty()) return usage("no SOURCE given");
    if (options.check && !options.staging.empty()) return usage("--check or --staging, not both");
    // True only when neither --check nor --staging is given; the later steps use it to decide
    // about asking, where the image goes and whether the disk is written.
    bool writes = !options.check && options.staging.empty();
    // The real run reboots the machine it runs on, so another root or disk makes no sense for it.
    // An explicit "--root /" equals the default and passes.
    if (writes && (options.root != "/" || !options.disk.empty())) {
        return usage("the upgrade itself runs only on the router: --root and --disk go with --check or --staging");
    }

    libinstall::TrustedKeys trust = libinstall::trusted_keys_in(options.root + "/etc/opk/keys");
    if (!trust.problem.empty()) return refuse("the router's trusted keys: " + trust.problem);
    // Without a required key the run goes on, and only this line tells the user that signatures
    // are not demanded.
    if (!trust.required) std::puts("router-upgrade: this router trusts no key: unsigned packages are accepted");
    // Must stay ahead of the calls that open packages, so that the trust is set for the process by
    // the time they are looked at.
    libinstall::set_process_trust(trust);

    std::vector<PackageInfo> installed;
    std::string why;
    if (!libinstall::installed_packages(options.root, installed, why)) return refuse("the installed packages: " + why);

    // Has to live until the end of main: the package files, the exported script and the staging
    // image may all lie in this directory.
    Scratch scratch;
    if (!scratch.make()) return refuse(std::string("no working directory: ") + std::strerror(errno));
    std::vector<std::string> files;
    if (!upgrade::source_packages(options.source, scratch.path(), upgrade::VfatTools{}, files, why)) return refuse(why);

    upgrade::SetCheck check = upgrade::check_package_set(files, installed, options.allow_downgrade);
    // Printed before the refusals are looked at, so the user sees the version table even when the
    // set is turned down.
    print_versions(check.changes);
    if (!check.refusals.empty()) {
        // Every refusal is listed before the run stops, so that one run shows all the problems of
        // the set.
        for (std::string const& refusal : check.refusals) std::fprintf(stderr, "router-upgrade: %s\n", refusal.c_str());
        return refuse(std::to_string(check.refusals.size()) + " problem(s) in " + options.source);
    }

    // The configuration travels as a script: what the new version refuses
    // stops the upgrade here rather than after the erasure.
    auto system = std::find_if(check.packages.begin(), check.packages.end(),
                               [](PackageFile const& p) { return p.name == "system"; });
    upgrade::ConfigurationCheck configuration;
    // False means that the check could not be carried out, with the cause in why. True only means
    // that it ran: the verdict is in configuration.refusals, tested next.
    if (!upgrade::check_configuration(options.root, system->path, scratch.path(), configuration, why)) return refuse(why);
    if (!configuration.refusals.empty()) {
        for (std::string const& refusal : configuration.refusals) std::fprintf(stderr, "router-upgrade: %s\n", refusal.c_str());
        return refuse("the configuration cannot be carried across the upgrade");
    }

    // These are the inputs of the staging image: installation environment, configuration script
    // and kernel, with each package added below. Their sizes give the room estimate before any
    // image is built.
    std::vector<std::uint64_t> sizes{file_size(options.root + upgrade::kStagingPieces + "/installer.cpio.gz"),
                                     file_size(configuration.script), file_size(options.root + "/boot/vmlinuz")};
    // The packages are also summed on their own, because they count as memory in use when they
    // were unpacked into the scratch directory; for a source directory elsewhere that share is 0.
    std::uint64_t packages = 0;
    for (PackageFile const& package : check.packages) {
        sizes.push_back(file_size(package.path));
        packages += sizes.back();
    }
    // Packages copied out of a staging image are in memory (the scratch is a tmpfs).
    std::uint64_t in_memory = files.front().rfind(scratch.path(), 0) == 0 ? packages : 0;
    std::string disk = options.disk;
    // A disk named with --disk wins; the lookup runs only when none was given.
    if (disk.empty() && !upgrade::disk_of(options.root, options.root + "/sys", disk, why)) return refuse(why);
    std::uint64_t disk_bytes = 0, memory = 0;
    if (!upgrade::disk_size(disk, disk_bytes, why)) return refuse(why);
    if (!upgrade::available_memory(options.root + "/proc/meminfo", memory, why)) return refuse(why);
    // An empty string means there is room. Testing this before the question and before
    // make_staging stops a hopeless upgrade while nothing has been built.
    std::string problem = upgrade::room_problem(upgrade::staging_image_bytes(sizes), in_memory, disk_bytes, memory);
    if (!problem.empty()) return refuse(problem);
    std::printf("router-upgrade: %zu packages checked: the upgrade can go ahead\n", check.packages.size());
    // --check shares every test above with the other two modes and leaves before the question, the
    // key and the image.
    if (options.check) return 0;
    // The order of the tests matters: confirmed() prompts and reads stdin, so it must be reached
    // only for a real upgrade without -y.
    if (writes && !options.yes && !confirmed()) return refuse("not confirmed");

    upgrade::StagingInput input;
    input.root = options.root;
    for (PackageFile const& package : check.packages) input.packages.push_back(package.path);
    std::string script;
    if (!routerconf::read_file(configuration.script, routerconf::kScriptLimit, script, why)) return refuse(why);
    // The record is appended before signing, so that the signature covers it along with the
    // configuration.
    script += upgrade::upgrade_record(options.source, check.changes, std::time(nullptr));
    {
        // The block bounds the life of the secret key: it signs once and is gone before
        // make_staging runs. Only the public half goes on in input.
        libinstall::SecretKey key;
        upgrade::make_one_time_key(key);
        input.script = routerconf::sign_script_text(script, key);
        input.script_key = key.public_key;
    }  // the secret half is wiped here
    // For a real upgrade the image goes away with the scratch directory; a file named by --staging
    // is the result and stays.
    std::string image = writes ? scratch.path() + "/staging.img" : options.staging;
    if (!upgrade::make_staging(input, image, scratch.path(), why)) return refuse("the staging image: " + why);
    // --staging ends here, before signals are ignored or the disk is opened.
    if (!writes) {
        std::printf("router-upgrade: staging image %s made\n", image.c_str());
        return 0;
    }
    // From here on only memory is read: the image lies in the scratch
    // tmpfs, and the program is locked in.
    std::signal(SIGHUP, SIG_IGN);
    // If the ssh session goes away, the next message would end the program by SIGPIPE, as Ctrl-C
    // would by SIGINT. Dying in the middle of the write would leave the disk with parts of two
    // systems.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    if (!upgrade::write_and_reboot(image, disk, why)) {
        std::fprintf(stderr, "router-upgrade: %s\nrouter-upgrade: the disk may be half written: run the upgrade again\n",
                     why.c_str());
        return 1;
    }
    // write_and_reboot does not return true: a successful reboot does not come back. This return
    // only completes the function.
    return 1;
}
