// The floppy's label file: the label is drawn from the file's first line
// only, holds only printable characters without blanks, and fits the
// buffer, whatever the file holds.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "startup/network_install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string const path = fuzz::scratch() + "/label.txt";
    if (size == 0) return 0;
    // The first byte picks the buffer size, the rest is the file.
    std::size_t capacity = 1 + data[0] % 64;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    FUZZ_CHECK(fuzz::write_file(path, bytes));
    char buffer[65];
    std::memset(buffer, 'x', sizeof buffer);
    read_label_file(path.c_str(), buffer, capacity);
    FUZZ_CHECK(buffer[capacity] == 'x');
    std::size_t length = strnlen(buffer, capacity);
    FUZZ_CHECK(length < capacity);
    // The label is what is left of the first capacity-1 bytes of the first
    // line once everything but the printable characters is dropped.
    std::string first = bytes.substr(0, capacity - 1);
    first = first.substr(0, first.find('\n'));
    first = first.substr(0, first.find('\0'));
    std::string expected;
    for (char c : first) {
        if (c > 0x20 && c < 0x7f) expected += c;
    }
    FUZZ_CHECK(std::string(buffer, length) == expected);
    return 0;
}
