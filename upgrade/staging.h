// The staging image an upgrade installs from, made by the router itself:
// its own kernel, the installation environment that its upgrade package
// carries with the router's trusted keys appended, the checked packages and
// the configuration script.
#pragma once

#include <string>
#include <vector>

#include "libinstall/signature.h"

namespace upgrade {

// Where the upgrade package keeps the staging's pieces, below the root:
// "installer.cpio.gz", "mbr", "syslinux.cfg".
inline constexpr char kStagingPieces[] = "/usr/lib/quorvale";
// Where the staging environment keeps the public half of the key that
// signed its script: apart from the package keys, for that script alone.
inline constexpr char kScriptKeyDir[] = "etc/opk/script-keys";

// What goes into a staging image.
struct StagingInput {
    // The running router: its boot/vmlinuz, the pieces, its tools
    // (sbin/mkfs.fat, usr/bin/mcopy, usr/bin/syslinux) and etc/opk/keys.
    std::string root = "/";
    // The checked package files.
    std::vector<std::string> packages;
    // The text of "autorun.scr".
    std::string script;
    // The public half of the key that signed the script.
    libinstall::PublicKey script_key;
};

// A new Ed25519 key pair, made in memory and never written anywhere.
void make_one_time_key(libinstall::SecretKey& key);

// The initramfs of the staging: the environment's (compressed, as the
// upgrade package carries it), padded to 4 bytes, then a second archive
// holding the router's trusted keys in etc/opk/keys and script_key in
// kScriptKeyDir, each as KEYID.pub (the kernel unpacks both, in order).
std::string staging_initramfs(std::string const& environment, libinstall::TrustedKeys const& keys,
                              libinstall::PublicKey const& script_key);

// Makes the staging image out (a new file: it must not exist), using
// scratch for the small files, as a vfat file system from sector 0 with
// sectors 1 to 62 reserved, and installs syslinux into it. A failure
// removes out and is false with why.
bool make_staging(StagingInput const& input, std::string const& out, std::string const& scratch, std::string& why);

// The size make_staging gives the image for files of these sizes.
std::uint64_t staging_image_bytes(std::vector<std::uint64_t> const& file_sizes);

}  // namespace upgrade
