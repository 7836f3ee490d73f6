// What the fuzz targets share: a failed property ends the run with a
// message, a scratch directory of the process, a description of a tree to
// compare before and after, and quiet standard error around noisy calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Prints what and the location, then aborts, so that libFuzzer keeps the input.
[[noreturn]] void property_failed(const char* what, const char* file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::property_failed(#condition, __FILE__, __LINE__))

// A directory of this process below the temporary directory, made once and
// removed at exit.
std::string const& scratch();

// Removes path and everything below it (without following links).
void remove_tree(std::string const& path);

// Every entry below root (root itself included): path, type, mode, owner,
// size, modification time, link target and file contents, one line each in
// path order, without following links.
std::string describe_tree(std::string const& root);

// Writes bytes to path (created or emptied); false on failure.
bool write_file(std::string const& path, std::string_view bytes);

// The package bytes a fuzz input stands for. A package is sealed by the
// digest of everything before its PKGSUM, which random changes never keep
// right: an input whose first byte is odd is the rest of it up to PKGSUM,
// and gets a PKGSUM that matches and the end marker; any other input is
// the rest as it stands.
std::string package_bytes(const std::uint8_t* data, std::size_t size);

// Standard error goes to /dev/null while this lives; sanitizer reports
// still reach the real one.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(QuietStderr const&) = delete;
    QuietStderr& operator=(QuietStderr const&) = delete;

private:
    int saved_ = -1;
};

}  // namespace fuzz
