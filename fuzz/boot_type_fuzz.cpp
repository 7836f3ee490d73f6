// The boot type file: what is read is the file's first line, cut to 79
// characters and at a NUL byte, never more, and always ended.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "startup/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string const path = fuzz::scratch() + "/TYPE";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(fuzz::write_file(path, bytes));
    char type[80];
    std::memset(type, 'x', sizeof type);
    read_boot_type(path.c_str(), type);
    FUZZ_CHECK(std::memchr(type, '\0', sizeof type) != nullptr);
    std::string got(type);
    std::string first = bytes.substr(0, 79);
    first = first.substr(0, first.find('\n'));
    first = first.substr(0, first.find('\0'));
    FUZZ_CHECK(got == first);
    return 0;
}
