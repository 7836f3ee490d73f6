// The partitioning tool's report: every line taken starts a line of the
// report with "/dev/" (never the continuation of a longer one), none is
// passed over, and a
// geometry line taken gives a disk record that is ended, names a device
// and has flags that follow from its geometry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/device_lines.h"
#include "disk/target_disk.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the line buffer size (at least "/dev/" and its end; the callers use 128).
    int line_size = 6 + data[0] % 160;
    std::string report(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> device_lines;
    for (std::size_t at = 0; at < report.size();) {
        std::size_t end = report.find('\n', at);
        std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, 5, "/dev/") == 0) device_lines.push_back(line);
        at = end == std::string::npos ? report.size() : end + 1;
    }
    FILE* stream = fmemopen(report.data(), report.size(), "r");
    FUZZ_CHECK(stream != nullptr);
    std::vector<char> line(static_cast<std::size_t>(line_size) + 1, 'x');
    std::size_t taken = 0;
    while (read_device_line(stream, line.data(), line_size)) {
        FUZZ_CHECK(line[static_cast<std::size_t>(line_size)] == 'x');
        FUZZ_CHECK(std::memchr(line.data(), '\0', static_cast<std::size_t>(line_size)) != nullptr);
        std::string got(line.data());
        if (!got.empty() && got.back() == '\n') got.pop_back();
        // The next device line of the report, cut to the buffer (or at a NUL byte).
        FUZZ_CHECK(taken < device_lines.size());
        FUZZ_CHECK(device_lines[taken].compare(0, got.size(), got) == 0);
        ++taken;
        TargetDisk disk;
        if (parse_geometry_line(line.data(), disk)) {
            FUZZ_CHECK(std::memchr(disk.device, '\0', sizeof disk.device) != nullptr);
            FUZZ_CHECK(std::strncmp(disk.device, "/dev/", 5) == 0);
            FUZZ_CHECK(disk.cylinder_bytes > 0 && disk.cylinder_bytes % 512 == 0);
            FUZZ_CHECK(disk.boot_partition == (disk.cylinders > 1023));
            FUZZ_CHECK(disk.journal == (std::uint64_t{disk.cylinders} * disk.cylinder_bytes > 41943040));
        }
    }
    std::fclose(stream);
    FUZZ_CHECK(taken == device_lines.size());
    return 0;
}
