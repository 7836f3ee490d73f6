/*
 * Decides whether a plan can be served and leaves on each ServedFile the facts that sending later
 * depends on. check_plan takes the driver packages and then the files, testing the name first and
 * the contents next; packet counts come last because they need the sizes the contents check
 * stores. check_served_file opens a file once, notes its identity from the descriptor and makes
 * one pass over the bytes, either of the file or of a sealed copy. still_as_checked later compares
 * an opened file with those notes. The first failure stops the work with one line in error, so
 * files after it stay unchecked.
 */
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/package_signing.h"
#include "routerconf/script.h"
#include "routerconf/script_apply.h"
#include "routerconf/script_signature.h"

namespace {

// The client keeps names of up to 31 characters (and the driver's, which
// it never uses, of up to 80).
constexpr size_t kNameLimit = 31;
constexpr size_t kDriverNameLimit = 80;

// Rounds up to full payloads and adds one, because a file's data ends with an empty packet that
// send_chunk also sends. A size of 0 gives 1, exactly one full payload gives 2, and one byte more
// gives 3.
uint64_t data_packets(uint64_t size) { return (size + NET_MAX_PAYLOAD - 1) / NET_MAX_PAYLOAD + 1; }

// The seconds are widened before the multiplication so that it is done in 64 bits. Keeping the
// nanoseconds lets two writes within the same second be told apart where the file system records
// them.
int64_t modified_ns(const struct stat& status) {
    return int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// The limit counts bytes, not letters, so a multi-byte character uses up several. The control
// character rule also keeps newlines out, which separate the fields of the header that carries the
// name.
bool name_fits(const std::string& name, size_t limit, std::string* why) {
    if (name.empty() || name.size() > limit) {
        *why = "its name must have 1 to " + std::to_string(limit) + " characters";
        return false;
    }
    for (char c : name) {
        // Where char is signed, a byte from 0x80 up would be negative and fall under the 0x20
        // test; as unsigned it passes.
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            *why = "its name holds a control character";
            return false;
        }
    }
    return true;
}

// Reads a configuration script once from fd into seen and checks those
// bytes as the router will, signed by one of signers' keys unless signers
// is null. False with one line naming the file, its line and the rule.
bool read_script_once(int fd, const std::string& path, const RequiredSigners* signers,
                      libinstall::FileContents& seen, std::string* error) {
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        ssize_t got = base::read_retry(fd, buffer, sizeof buffer);
        if (got < 0) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        if (got == 0) break;
        text.append(buffer, size_t(got));
        // Tested after each append, so text never grows more than one buffer past the limit before
        // the refusal. A script of exactly kScriptLimit bytes passes.
        if (text.size() > routerconf::kScriptLimit) {
            *error = path + ": larger than " + std::to_string(routerconf::kScriptLimit) + " bytes";
            return false;
        }
    }
    std::string why;
    // The signature, the parser and the digest below all work on the same text in memory, so a
    // file rewritten meanwhile cannot give them different bytes.
    if (signers && !routerconf::script_signed_by(text, signers->keys, why)) {
        *error = path + ": not served (scripts must be signed by a key of " + signers->directory + "): " + why;
        return false;
    }
    std::vector<std::string> reasons = routerconf::verify_script(text, path, nullptr);
    if (!reasons.empty()) {
        // The first reason, and how many follow: one line per refusal.
        *error = reasons[0];
        // With three reasons the line is the first one followed by "(and 2 more)".
        if (reasons.size() > 1) *error += " (and " + std::to_string(reasons.size() - 1) + " more)";
        return false;
    }
    libinstall::Sha256 hash;
    hash.update(text.data(), text.size());
    seen.size = text.size();
    seen.digest = hash.digest();
    return true;
}

}  // namespace

// The length test keeps compare from starting before the string and refuses a bare ".scr": "a.scr"
// passes with five characters. The comparison is case-sensitive.
bool is_configuration_name(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".scr") == 0;
}

// The two extra packets are the offer and the file's header.
uint64_t driver_conversation_packets(uint64_t size) { return 2 + data_packets(size); }

// Must agree with what Conversation sends. Two files of one full payload each need 5 + 2 * (1 + 2)
// = 11 packets.
uint64_t installation_conversation_packets(const Plan& plan) {
    // Offer, acknowledgement, start; per file its header and data; the end
    // of the list and the termination.
    uint64_t packets = 3 + 2;
    for (const ServedFile& file : plan.files) packets += 1 + data_packets(file.size);
    return packets;
}

// A problem with a key file is reported before the empty list is looked at, so a damaged only key
// is not described as a missing one. The directory is stored first because later refusals quote
// it.
bool read_required_signers(const std::string& directory, RequiredSigners* signers, std::string* error) {
    signers->directory = directory;
    signers->keys = libinstall::trusted_keys_in(directory);
    if (!signers->keys.problem.empty()) {
        *error = "--require-signed " + directory + ": " + signers->keys.problem;
        return false;
    }
    if (signers->keys.keys.empty()) {
        *error = "--require-signed " + directory + ": no public key file (NAME.pub) there";
        return false;
    }
    return true;
}

bool check_served_file(ServedFile* file, const RequiredSigners* signers, std::string* error, SealedCopies* copies) {
    // Sending prefers a sealed copy whenever there is one, so a copy left from an earlier check
    // must not outlive this one.
    file->sealed.reset();
    // Not blocking: a named pipe in a plan must not hold the checks up.
    base::Fd fd(base::open_retry(file->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        *error = file->path + ": " + strerror(errno);
        return false;
    }
    struct stat status;
    // The status comes from the open descriptor, not the path, so the type and identity belong to
    // the very file that is read below.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = file->path + ": not a regular file";
        return false;
    }
    file->device = status.st_dev;
    file->inode = status.st_ino;
    file->modified_ns = modified_ns(status);
    // The package flag is part of the identity because the same file is checked by different rules
    // as a package and as a script; passing as one must not count for the other.
    SealedCopies::Identity identity{status.st_dev, status.st_ino, modified_ns(status), uint64_t(status.st_size),
                                    file->package};
    base::Fd contents;
    std::shared_ptr<const SealedCopy> copy;
    if (copies && copies->enabled()) {
        if (const SealedCopies::Checked* checked = copies->find(identity)) {
            file->size = checked->size;
            file->digest = checked->digest;
            file->sealed = checked->copy;
            return true;
        }
        // A file larger than the room left is not copied. When copy stays null, the checks below
        // read the file itself.
        if (uint64_t(status.st_size) <= copies->room()) copy = SealedCopy::make(fd.get(), copies->room(), &contents);
    }
    // The checks read the copy when there is one: what they pass is then
    // exactly what is served.
    int checked_fd = copy ? contents.get() : fd.get();
    libinstall::TrustedKeys trust;
    // The keys are copied so that required can be set here without touching the caller's signers.
    if (signers) {
        trust = signers->keys;
        trust.required = true;
    }
    libinstall::FileContents seen;
    if (!file->package) {
        // A configuration file is a script the router applies: refused here
        // when the router would refuse it.
        if (!read_script_once(checked_fd, file->path, signers, seen, error)) return false;
    } else {
        std::string why;
        if (!libinstall::read_file_once(checked_fd, file->package, signers ? &trust : nullptr, seen, why)) {
            if (signers)
                *error = file->path + ": not served (packages must be signed by a key of " + signers->directory +
                         "): " + why;
            else *error = file->path + ": damaged package: " + why;
            return false;
        }
    }
    file->size = seen.size;
    file->digest = seen.digest;
    if (copy) {
        // Shared only when the file stood still while it was copied: the
        // copy then is the file of that identity.
        struct stat after;
        // Even if the file moved meanwhile, this entry keeps its copy, since the copy is what
        // passed; still only tells add whether the copy matches the identity.
        bool still = fstat(fd.get(), &after) == 0 && after.st_dev == status.st_dev &&
                     after.st_ino == status.st_ino && after.st_size == status.st_size &&
                     modified_ns(after) == modified_ns(status);
        copies->add(identity, {copy, seen.size, seen.digest}, still);
        file->sealed = std::move(copy);
    }
    return true;
}

// A rewrite that keeps device, inode, size and time is not noticed here; for files sent from disk,
// the digest comparison in send_chunk covers that.
bool still_as_checked(const ServedFile& file, int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == file.device && status.st_ino == file.inode &&
           uint64_t(status.st_size) == file.size && modified_ns(status) == file.modified_ns;
}

bool check_plan(Plan* plan, const RequiredSigners* signers, std::string* error, SealedCopies* copies) {
    if (plan->drivers.empty()) {
        *error = plan->source + ": no drivers line: a router would get no driver package";
        return false;
    }
    if (plan->files.empty()) {
        *error = plan->source + ": no file to serve: a router would erase its disk and install nothing";
        return false;
    }
    for (DriverChoice& choice : plan->drivers) {
        std::string why;
        if (!name_fits(choice.file.name, kDriverNameLimit, &why)) {
            *error = plan->source + ": drivers " + choice.file.path + ": " + why;
            return false;
        }
        if (!check_served_file(&choice.file, signers, error, copies)) {
            *error = plan->source + ": drivers " + *error;
            return false;
        }
        // Can only be counted now, as check_served_file has just set the size. A package of 65532
        // full payloads needs 2 + 65533 = 65535 packets and fits; one byte more does not.
        uint64_t packets = driver_conversation_packets(choice.file.size);
        if (packets > kConversationPackets) {
            *error = plan->source + ": drivers " + choice.file.path + ": too large for one conversation (" +
                     std::to_string(packets) + " server packets, at most 65535)";
            return false;
        }
    }
    for (ServedFile& file : plan->files) {
        std::string why;
        if (!name_fits(file.name, kNameLimit, &why)) {
            *error = plan->source + ": " + file.path + ": " + why;
            return false;
        }
        if (!check_served_file(&file, signers, error, copies)) {
            *error = plan->source + ": " + *error;
            return false;
        }
    }
    // Every file costs at least two packets, its header and the empty one that ends it, so many
    // tiny files can exceed the limit as well as a few large ones.
    uint64_t packets = installation_conversation_packets(*plan);
    if (packets > kConversationPackets) {
        *error = plan->source + ": too large for one conversation (" + std::to_string(packets) +
                 " server packets, at most 65535 of 4076 bytes each)";
        return false;
    }
    return true;
}
