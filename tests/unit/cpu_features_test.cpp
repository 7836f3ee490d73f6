#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "libinstall/cpu_features.h"

namespace {

// The flags the kernel found for the first processor ("flags : ..." of
// /proc/cpuinfo); the kernel clears those the system cannot use.
std::set<std::string> kernel_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) flags.insert(w);
        break;
    }
    return flags;
}

TEST(CpuFeatures, AgreeWithTheKernelsFlags) {
    std::set<std::string> flags = kernel_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
    libinstall::CpuFeatures f = libinstall::cpu_features();
    EXPECT_EQ(f.sse41, flags.count("sse4_1") == 1);
    EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
    EXPECT_EQ(f.bmi2, flags.count("bmi2") == 1);
    EXPECT_EQ(f.sha, flags.count("sha_ni") == 1);
}

}  // namespace
