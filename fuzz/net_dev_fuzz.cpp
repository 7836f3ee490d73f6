// Lines of the interface list ("/proc/net/dev"): a name taken is the line's
// first word up to ':' after the leading blanks, non-empty, shorter than
// the kernel's name limit and the buffer, and ended.
#include <net/if.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "netinstall/link_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t capacity = 1 + data[0] % 24;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? text.size() + 1 : end + 1;
        char name[25];
        std::memset(name, 'x', sizeof name);
        if (!interface_name_from_line(line.c_str(), name, capacity)) continue;
        FUZZ_CHECK(name[capacity] == 'x');
        std::size_t length = strnlen(name, capacity);
        FUZZ_CHECK(length > 0 && length < capacity && length < IFNAMSIZ);
        std::string word(name, length);
        FUZZ_CHECK(word.find_first_of(" \t\n:") == std::string::npos);
        std::size_t start = line.find_first_not_of(" \t");
        FUZZ_CHECK(line.compare(start, length, word) == 0);
        char after = line.c_str()[start + length];
        FUZZ_CHECK(after == '\0' || after == ' ' || after == '\t' || after == '\n' || after == ':');
    }
    return 0;
}
