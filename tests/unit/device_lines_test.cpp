// Taking the device lines out of a report of the partitioning tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disk/device_lines.h"

namespace {

// The report is taken by value because fmemopen reads straight from its bytes, which stay alive
// until the stream is closed. size is handed to read_device_line as the whole buffer, the ending
// NUL included. A stream that did not open gives an empty list.
std::vector<std::string> device_lines(std::string report, int size) {
    FILE* stream = fmemopen(report.data(), report.size(), "r");
    std::vector<std::string> lines;
    std::vector<char> line(static_cast<std::size_t>(size));
    while (stream && read_device_line(stream, line.data(), size)) lines.emplace_back(line.data());
    if (stream) std::fclose(stream);
    return lines;
}

TEST(DeviceLines, TakesEachDeviceLineOnce) {
    struct Case {
        const char* what;
        std::string report;
        int size;
        std::vector<std::string> lines;
    };
    // With size 16 a line keeps 15 characters: the 10 of "/dev/sda: " and five x. The NUL case
    // gives its length, 29, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"other lines passed over", "Disk x\n/dev/sda: 1 cylinders\n\n/dev/sdb: 2\n", 128,
         {"/dev/sda: 1 cylinders\n", "/dev/sdb: 2\n"}},
        {"last line without its end", "/dev/sda: 1\n/dev/sdb", 128, {"/dev/sda: 1\n", "/dev/sdb"}},
        {"the rest of a long line is no line of its own", "/dev/sda: " + std::string(40, 'x') + "/dev/sdz\n/dev/sdb\n",
         16, {"/dev/sda: xxxxx", "/dev/sdb\n"}},
        // A NUL byte once hid the line end, and the next line was lost.
        {"a NUL byte in a line", std::string("/dev/sda: 1\0junk\n/dev/sdb: 2\n", 29), 128, {"/dev/sda: 1", "/dev/sdb: 2\n"}},
        {"empty report", "", 128, {}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(device_lines(c.report, c.size), c.lines) << c.what;
    }
}

}  // namespace
