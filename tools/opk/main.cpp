// opk: builds, inspects, verifies and installs package (.opk) files with
// the package library's own code.
#include <fcntl.h>
#include <sys/stat.h>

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
#include "base/visible_text.h"
#include "libinstall/fd_stream.h"
#include "libinstall/installed_packages.h"
#include "libinstall/package_builder.h"
#include "libinstall/package_info.h"
#include "libinstall/package_install.h"
#include "libinstall/package_signing.h"
#include "libinstall/package_stream.h"
#include "libinstall/signature.h"
#include "script_commands.h"

namespace {

// Printed on standard error when the command is missing or unknown, and on standard output for
// help. Dispatch goes by the table in main, not by this text, so a command added there needs its
// line here as well.
constexpr const char* kUsage =
    "usage: opk COMMAND [OPTIONS] ARGUMENTS\n"
    "commands:\n"
    "  build SRCDIR OUT.opk      make a package from a directory tree\n"
    "  info FILE                 show a package's metadata and signers\n"
    "  verify [--keys DIR] PKG...  check packages' headers, digests and signatures\n"
    "  list FILE                 list a package's members\n"
    "  install FILE --root DIR   install a package below DIR\n"
    "  installed [--root DIR]    list the packages installed below DIR\n"
    "  keygen NAME               make a signing key: NAME.sec and NAME.pub\n"
    "  sign --key NAME.sec PKG...  sign packages with a key\n"
    "'opk COMMAND --help' describes each command.\n";

// Serves both as the answer to --help and as the tail of a usage error. It must end in a line end,
// because neither printer adds one.
constexpr const char* kBuildHelp =
    "usage: opk build [--owner=UID:GID] [--mtime=SECONDS] SRCDIR OUT.opk\n"
    "Makes OUT.opk from SRCDIR: its metadata from SRCDIR/PKGINFO, its contents\n"
    "the rest of the tree in sorted order. Owners and times are the files' own\n"
    "unless --owner or --mtime fix them; when SOURCE_DATE_EPOCH is set and\n"
    "--mtime is not given, every time is SOURCE_DATE_EPOCH, so that the same\n"
    "tree always gives the same file.\n";
constexpr const char* kInfoHelp =
    "usage: opk info FILE\n"
    "Verifies FILE and prints its name, version, description, dependencies\n"
    "and the ids of the keys whose signatures it carries (not checked: see\n"
    "'opk verify --keys').\n";
constexpr const char* kVerifyHelp =
    "usage: opk verify [--keys DIR] PKG...\n"
    "       opk verify --keys DIR\n"
    "Reads the whole of each PKG, checking its metadata, every header and its\n"
    "digest, and lists the keys that signed it. With --keys, each signature by\n"
    "a key of DIR (its *.pub files) is checked, and a package is trusted when\n"
    "one of them is good. Exit status 0 when every PKG is a valid package and,\n"
    "with --keys, trusted. Without PKG, checks that every key file of DIR can\n"
    "be read and lists the keys.\n";
constexpr const char* kKeygenHelp =
    "usage: opk keygen NAME\n"
    "Makes an Ed25519 key pair: NAME.sec, the secret key (mode 0600; keep it\n"
    "off the media), and NAME.pub, one line: algorithm, key id, public key.\n"
    "Refuses to overwrite either file.\n";
constexpr const char* kSignHelp =
    "usage: opk sign --key NAME.sec PKG...\n"
    "Verifies each PKG and adds the key's signature of its digest (the PKGSIG\n"
    "member), replacing an earlier signature by the same key and keeping the\n"
    "others. Each file is rewritten beside itself, with its owner and mode,\n"
    "synced and renamed into place (a PKG that is a symbolic link: the file\n"
    "it names). The secret key file must be its owner's alone (mode 0600).\n";
constexpr const char* kListHelp =
    "usage: opk list FILE\n"
    "Lists the members of FILE (type and mode, owner, size, time, path) and\n"
    "fails when the package is not valid.\n";
constexpr const char* kInstallHelp =
    "usage: opk install [--keep-existing] [--no-record] [--keys DIR] FILE --root DIR\n"
    "Installs FILE ('-' for standard input) below DIR: nothing is moved into\n"
    "place before the digest matched, and on failure DIR is left unchanged.\n"
    "  --keep-existing  refuse the package when one of its files exists\n"
    "  --no-record      do not record it in DIR/var/pdb/\n"
    "  --keys DIR       refuse it unless a key of DIR (*.pub) signed it\n";

constexpr const char* kInstalledHelp =
    "usage: opk installed [--root DIR]\n"
    "Lists the packages installed below DIR (default /), one line each: name\n"
    "and version, from the package database DIR/var/pdb. Fails when a record\n"
    "there is damaged.\n";

// main calls this before the command runs, so a --help anywhere among the arguments wins and
// nothing is opened, written or signed. The price is that "-h" and "--help" cannot be an operand
// or an option's value.
bool wants_help(std::vector<std::string> const& args) {
    for (std::string const& arg : args) {
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// Gives back 2 so that a caller can report and leave in one return statement. Status 2 means a
// malformed command line; a command that was understood but failed returns 1.
int usage_error(const char* help, std::string const& problem) {
    std::fprintf(stderr, "opk: %s\n%s", problem.c_str(), help);
    return 2;
}

// Accepts text when the whole of it is one decimal number that fits a long long. A minus sign
// passes, so a caller that needs a range checks it afterwards. On empty text value is left unset
// and must not be read.
bool parse_number(std::string_view text, long long& value) {
    // strtoll would stop at once on empty text with end at the terminator, which the final test
    // would take for a good 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    // strtoll reports overflow through errno and never clears it, so an earlier failure would
    // otherwise be taken for one of this number.
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 10);
    // end stands at the first character not used: "12x" leaves it at 'x' and is refused, "12"
    // leaves it at the terminator.
    return errno == 0 && *end == '\0';
}

int run_build(std::vector<std::string> const& args) {
    libinstall::BuildOptions options;
    std::vector<std::string> operands;
    bool mtime_given = false;
    for (std::string const& arg : args) {
        long long a, b;
        // rfind with position 0 can match at the start alone, which makes it a prefix test; 8 is
        // the length of "--owner=".
        if (arg.rfind("--owner=", 0) == 0) {
            std::string value = arg.substr(8);
            std::size_t colon = value.find(':');
            // "1000:100" splits at colon 4 into a = 1000 and b = 100. The order of the tests
            // matters: a and b are compared after both were parsed. The upper bound keeps the
            // casts below from wrapping, as 4294967296 would turn into owner 0.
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
            // Remembered apart from the value, since any number, 0 included, is a time the user
            // may have asked for.
            mtime_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(kBuildHelp, "unknown option " + arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 2) return usage_error(kBuildHelp, "build needs SRCDIR and OUT.opk");
    // The option beats the environment: with --mtime given, the variable is not even parsed, so a
    // malformed one does no harm. Set but empty counts as malformed, because parse_number refuses
    // empty text.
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

// Reads the whole package file at path through package, holding it to no
// keys; false after the message.
// The package file at PATH opened for reading; an invalid descriptor, with
// a line on standard error, when it cannot be.
base::Fd open_package(std::string const& path) {
    // The descriptor belongs to the returned Fd. Callers hand its bare number to an FdInputStream,
    // so they must keep the Fd alive as long as the stream; they do so by declaring the Fd first,
    // since locals are destroyed in reverse order.
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) std::fprintf(stderr, "opk: %s: %s\n", path.c_str(), std::strerror(errno));
    return fd;
}

// Reads to the end although the members themselves are not used: an error may lie in the last of
// them, so a package counts as valid once next() has reported the end. Afterwards info(),
// signatures() and seal() are what the callers use.
bool read_stream(std::string const& path, libinstall::PackageStream& package) {
    package.set_trust(nullptr);
    // Puts read_info's answer on the scale of next(): above 0 go on, 0 the end, below 0 an error.
    // A failed read_info thus skips the loop and lands in the error branch.
    int got = package.read_info() ? 1 : -1;
    while (got > 0) got = package.next();
    if (got < 0) {
        std::fprintf(stderr, "opk: %s: not a valid package: %s\n", path.c_str(), package.error().c_str());
        return false;
    }
    return true;
}

// The signatures of a package that read_stream accepted (their text is
// checked by then).
std::vector<libinstall::SignatureLine> signature_lines(libinstall::PackageStream const& package) {
    // Stays empty for an unsigned package, which the callers report as such. The parser's result
    // and its reason are dropped, so call this after read_stream has returned true.
    std::vector<libinstall::SignatureLine> lines;
    std::string why;
    (void)libinstall::parse_signatures(package.signatures(), lines, why);
    return lines;
}

int run_info(std::vector<std::string> const& args) {
    // A lone "-" is too short to count as an option and is taken as a file name; this command has
    // no special case for standard input.
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
        return usage_error(kInfoHelp, "expected one FILE");
    }
    base::Fd fd = open_package(args[0]);
    if (!fd.valid()) return 1;
    libinstall::FdInputStream in(fd.get());
    libinstall::PackageStream package(in);
    // Nothing is printed before the whole package was read, so a damaged file gives an error and
    // no half-believable metadata.
    if (!read_stream(args[0], package)) return 1;
    PackageInfo const& info = package.info();
    std::string depends, signers;
    // The separator goes before a name unless the list is still empty, so "a" and "b" give "a b"
    // with no blank at either end.
    for (PackageDep const& dep : info.dependencies) depends += (depends.empty() ? "" : " ") + dep.name;
    for (libinstall::SignatureLine const& line : signature_lines(package)) {
        signers += (signers.empty() ? "" : " ") + line.key_id;
    }
    // The fields are the package maker's text: shown, never acted on.
    auto shown = [](std::string const& text) { return base::visible_text(text); };
    std::printf("name: %s\nversion: %s\ndescription: %s\ndepends: %s\nsigners: %s\n", shown(info.name).c_str(),
                shown(info.version).c_str(), shown(info.description).c_str(), shown(depends).c_str(),
                signers.empty() ? "none" : signers.c_str());
    return 0;
}

// Verifies one package and reports its signatures; true when it is valid
// and, with trust, trusted.
bool verify_one(std::string const& path, libinstall::TrustedKeys const* trust) {
    // Validity and trust are settled in two steps: read_stream decides whether the file is a
    // package at all, and then check_trust, when keys were given, whether its signatures suffice.
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "opk: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    libinstall::FdInputStream in(fd.get());
    libinstall::PackageStream package(in);
    if (!read_stream(path, package)) return false;
    // This OK speaks of the package's form and digest alone; a line about trust may still follow
    // and turn the result to false.
    std::printf("%s: OK (%s)\n", path.c_str(), base::visible_text(package.info().getFullName()).c_str());
    std::vector<libinstall::SignatureLine> lines = signature_lines(package);
    if (lines.empty()) std::printf("  not signed\n");
    for (libinstall::SignatureLine const& line : lines) {
        // The verdict is for display. It stays "not checked" without keys, becomes "unknown key"
        // when no key has the signature's id, and is otherwise the result of checking the
        // signature against the package's seal. The return value does not depend on it.
        const char* verdict = "not checked";
        if (trust) {
            verdict = "unknown key";
            for (libinstall::PublicKey const& key : trust->keys) {
                if (key.id == line.key_id) {
                    verdict = libinstall::signature_valid(package.seal(), line, key) ? "good, trusted key"
                                                                                      : "BAD signature";
                }
            }
        }
        std::printf("  signed by %s: %s\n", line.key_id.c_str(), verdict);
    }
    // Without keys a valid package is enough, even one that carries no signature.
    if (!trust) return true;
    std::string why;
    // The library's own rule decides, not the verdicts printed above, so one unknown signer beside
    // a good one need not fail the package.
    if (!libinstall::check_trust(package.seal(), package.signatures(), *trust, why)) {
        std::printf("%s: NOT TRUSTED: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::printf("%s: trusted\n", path.c_str());
    return true;
}

// The keys of --keys DIR; a directory without keys trusts nothing.
bool load_keys(std::string const& dir, libinstall::TrustedKeys& trust) {
    // The assignment replaces the whole object, so required has to be set after it. Setting it
    // makes a signature compulsory even when the directory turned out to hold no key.
    trust = libinstall::trusted_keys_in(dir);
    trust.required = true;
    if (!trust.problem.empty()) {
        std::fprintf(stderr, "opk: %s\n", trust.problem.c_str());
        return false;
    }
    // An empty directory draws a warning and still returns true; a problem reading the keys is
    // what stops the command.
    if (trust.keys.empty()) std::fprintf(stderr, "opk: warning: no key (*.pub) in %s\n", dir.c_str());
    return true;
}

int run_verify(std::vector<std::string> const& args) {
    std::vector<std::string> files;
    std::string keys_dir;
    bool have_keys = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The value is taken by stepping i past it, so it may begin with '-'. A --keys at the very
        // end has no value, fails this test and is reported below as an unknown option.
        if (args[i] == "--keys" && i + 1 < args.size()) {
            keys_dir = args[++i];
            have_keys = true;
        } else if (args[i].rfind("--keys=", 0) == 0) {
            keys_dir = args[i].substr(7);
            have_keys = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usage_error(kVerifyHelp, "unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    // No PKG is allowed when --keys is given: the command then checks and lists the key directory
    // itself.
    if (files.empty() && !have_keys) return usage_error(kVerifyHelp, "expected at least one PKG");
    libinstall::TrustedKeys trust;
    // The keys are loaded once, before the first package is opened, so an unreadable key directory
    // stops the run without any verdict printed.
    if (have_keys && !load_keys(keys_dir, trust)) return 1;
    if (files.empty()) {
        for (libinstall::PublicKey const& key : trust.keys) std::printf("%s: key %s\n", keys_dir.c_str(), key.id.c_str());
        return 0;
    }
    bool all = true;
    for (std::string const& file : files) {
        libinstall::TrustedKeys const* keys = have_keys ? &trust : nullptr;
        // A failure clears the flag and the loop goes on, so one bad file does not hide the state
        // of those after it. The ending .scr alone picks the script checker over the package
        // reader.
        if (!(is_script_path(file) ? verify_script_file(file, keys) : verify_one(file, keys))) all = false;
    }
    return all ? 0 : 1;
}

int run_keygen(std::vector<std::string> const& args) {
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
        return usage_error(kKeygenHelp, "expected one NAME");
    }
    std::string why;
    // Nothing is read back unless both steps of the generator's work succeeded; an existing
    // NAME.sec or NAME.pub ends the command here.
    if (!libinstall::generate_key_files(args[0], why)) {
        std::fprintf(stderr, "opk: keygen: %s\n", why.c_str());
        return 1;
    }
    libinstall::SecretKey key;
    // Reads the new secret key back through the same function that sign uses. This shows that the
    // file is usable and supplies the key id for the message; should it fail, the files already
    // exist.
    if (!libinstall::read_secret_key(args[0] + ".sec", key, why)) {
        std::fprintf(stderr, "opk: keygen: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s.sec: secret key (keep it safe)\n%s.pub: public key %s\n", args[0].c_str(), args[0].c_str(),
                key.public_key.id.c_str());
    return 0;
}

bool is_symbolic_link(std::string const& path) {
    struct stat status;
    // lstat looks at the link itself, where stat would follow it and never report a link. A path
    // that cannot be examined counts as no link.
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

int run_sign(std::vector<std::string> const& args) {
    std::string key_path;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key" && i + 1 < args.size()) {
            key_path = args[++i];
        } else if (args[i].rfind("--key=", 0) == 0) {
            key_path = args[i].substr(6);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usage_error(kSignHelp, "unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    // An empty --key= is caught here too, since an empty path is the mark of no key given.
    if (key_path.empty() || files.empty()) return usage_error(kSignHelp, "sign needs --key NAME.sec and PKG");
    libinstall::SecretKey key;
    std::string why;
    // Read once and before any file is touched, so a wrong or unreadable key leaves all the
    // packages as they were.
    if (!libinstall::read_secret_key(key_path, key, why)) {
        std::fprintf(stderr, "opk: sign: %s\n", why.c_str());
        return 1;
    }
    bool all = true;
    for (std::string const& file : files) {
        if (is_script_path(file)) {
            // sign_script stands on the left so that it runs even after an earlier failure; with
            // all first, && would skip the remaining scripts.
            all = sign_script(file, key) && all;
            continue;
        }
        std::string target;
        if (!libinstall::sign_package(file, key, why, &target)) {
            std::fprintf(stderr, "opk: sign: %s\n", why.c_str());
            all = false;
            continue;
        }
        std::printf("%s: signed by %s\n", file.c_str(), key.public_key.id.c_str());
        // A target that differs from file is not taken as proof of a link; the path is looked at
        // again, and the note is printed when it really is one.
        if (target != file && is_symbolic_link(file))
            std::printf("  (%s is a symbolic link: %s was signed, the link kept)\n", file.c_str(), target.c_str());
    }
    return all ? 0 : 1;
}

// Gives ten characters in the style of ls: text[0] is the type and text[1] to text[9] are the
// permissions, so the three x places are 3, 6 and 9.
std::string mode_text(libinstall::TarEntry const& entry) {
    static const char types[] = "-hlcbdp";
    // Indexed by the number behind TarType, so the characters must stay in the order of its
    // values: 0 gives '-', 1 'h', 2 'l'. A new type needs its character here, or the index runs
    // past the letters.
    std::string text(1, types[static_cast<int>(entry.type)]);
    static const char bits[] = "rwxrwxrwx";
    // Walks from bit 8 down to bit 0: mode 0750 is 111 101 000 and gives "rwxr-x---".
    for (int i = 0; i < 9; ++i) text += (entry.mode >> (8 - i)) & 1 ? bits[i] : '-';
    // The special bits share the place of an x, and the case of the letter tells whether x was
    // set: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
    if (entry.mode & 04000) text[3] = text[3] == 'x' ? 's' : 'S';
    if (entry.mode & 02000) text[6] = text[6] == 'x' ? 's' : 'S';
    if (entry.mode & 01000) text[9] = text[9] == 'x' ? 't' : 'T';
    return text;
}

int run_list(std::vector<std::string> const& args) {
    if (args.size() != 1) return usage_error(kListHelp, "expected one FILE");
    base::Fd fd = open_package(args[0]);
    if (!fd.valid()) return 1;
    libinstall::FdInputStream in(fd.get());
    libinstall::PackageStream package(in);
    // The listing is gathered here and printed once the end was reached, so an invalid package
    // leaves standard output empty.
    std::string out;
    int got = package.read_info() ? 1 : -1;
    // The left test keeps next() from being called after a failed read_info. On leaving the loop
    // got holds the last answer, 0 for the end or negative for an error, and the test below relies
    // on that.
    while (got > 0 && (got = package.next()) > 0) {
        libinstall::TarEntry const& entry = package.entry();
        char when[32];
        std::time_t t = static_cast<std::time_t>(entry.mtime);
        std::tm tm;
        // gmtime_r gives UTC, so the same package lists alike on machines in different time zones.
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", gmtime_r(&t, &tm));
        char line[128];
        // These fields have a bounded width and fit the buffer. The path and link have no such
        // bound and are therefore added to the string afterwards, where they cannot be cut off.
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
        } else if (arg == "--keys" && i + 1 < args.size()) {
            libinstall::TrustedKeys trust;
            // Keys that cannot be read end the command here, before the package is opened.
            // Otherwise the install could go ahead without the check the user asked for.
            if (!load_keys(args[++i], trust)) return 1;
            // install_package is given no keys of its own; the trust is set for the whole process
            // and so must be in place before the call at the end.
            libinstall::set_process_trust(std::move(trust));
        } else if (arg != "-" && arg.size() > 1 && arg[0] == '-') {
            return usage_error(kInstallHelp, "unknown option " + arg);
        } else if (file.empty()) {
            file = arg;
        } else {
            return usage_error(kInstallHelp, "more than one FILE");
        }
    }
    // There is no default root, unlike for 'opk installed': a forgotten --root is an error instead
    // of an install into the running system.
    if (file.empty() || !have_root) return usage_error(kInstallHelp, "install needs FILE and --root DIR");
    // Stays invalid when the package comes from standard input, so descriptor 0 is used below
    // without being owned here.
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

int run_installed(std::vector<std::string> const& args) {
    // Just three forms are accepted: no argument, "--root DIR" and "--root=DIR". A --root without
    // its value matches none of them and is a usage error.
    std::string root = "/";
    if (args.size() == 2 && args[0] == "--root") {
        root = args[1];
    } else if (args.size() == 1 && args[0].rfind("--root=", 0) == 0) {
        root = args[0].substr(7);
    } else if (!args.empty()) {
        return usage_error(kInstalledHelp, "expected nothing or --root DIR");
    }
    std::vector<PackageInfo> packages;
    std::string why;
    // The whole list is read before the first line is printed, so a failure leaves no partial list
    // that could pass for a complete one.
    if (!libinstall::installed_packages(root, packages, why)) {
        std::fprintf(stderr, "opk: %s\n", why.c_str());
        return 1;
    }
    for (PackageInfo const& package : packages) {
        std::printf("%s %s\n", package.name.c_str(), base::visible_text(package.version).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    // With no argument after the command both ends are argv + argc and the vector is empty; the
    // argc test above keeps argv + 2 from passing that end.
    std::vector<std::string> args(argv + 2, argv + argc);
    // One row for each command. All the run functions share one signature and return the exit
    // status of the process, which is what lets main stay a plain search.
    struct Command {
        const char* name;
        const char* help;
        int (*run)(std::vector<std::string> const&);
    };
    static const Command commands[] = {
        {"build", kBuildHelp, run_build},       {"info", kInfoHelp, run_info},
        {"verify", kVerifyHelp, run_verify},    {"list", kListHelp, run_list},
        {"install", kInstallHelp, run_install}, {"keygen", kKeygenHelp, run_keygen},
        {"sign", kSignHelp, run_sign},          {"installed", kInstalledHelp, run_installed},
    };
    // Help that was asked for goes to standard output with status 0; the same text after a mistake
    // goes to standard error with status 2.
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
