// The checked copy in the gap before the first partition, on an image file:
// what it holds comes back whole, nothing outside sectors 1 to 62 is
// touched, and whatever else the gap holds (zeros, another loader's code,
// a damaged or torn copy) is never taken for a copy.
#include "disk/gap_copy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libinstall/digest.h"

namespace {

constexpr size_t IMAGE_SIZE = 128 * 512;
constexpr char OUTSIDE = '\xa5';

class GapCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gap-copy-test.XXXXXX";
        int fd = ::mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = pattern;
        store(std::string(IMAGE_SIZE, OUTSIDE));
    }
    void TearDown() override { std::remove(path_.c_str()); }

    std::string image() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void store(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string area() const { return image().substr(GAP_COPY_OFFSET, GAP_COPY_AREA); }
    // Sector 0 and everything from sector 63 on still hold the pattern.
    void expect_outside_untouched() const {
        std::string bytes = image();
        ASSERT_EQ(bytes.size(), IMAGE_SIZE);
        EXPECT_EQ(bytes.substr(0, GAP_COPY_OFFSET), std::string(GAP_COPY_OFFSET, OUTSIDE));
        EXPECT_EQ(bytes.substr(GAP_COPY_OFFSET + GAP_COPY_AREA),
                  std::string(IMAGE_SIZE - GAP_COPY_OFFSET - GAP_COPY_AREA, OUTSIDE));
    }
    const char* device() const { return path_.c_str(); }

    std::string path_;
};

std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

GapCopy make_copy(std::string configuration, bool has_script, std::string script) {
    GapCopy copy;
    copy.configuration = std::move(configuration);
    copy.has_script = has_script;
    copy.script = std::move(script);
    return copy;
}

TEST_F(GapCopyTest, WhatIsWrittenIsReadBackWholeInsideTheGapOnly) {
    struct Case {
        const char* name;
        GapCopy copy;
    } cases[] = {
        {"configuration", make_copy(random_bytes(5000, 1), false, "")},
        {"empty script", make_copy("", true, "")},
        {"script", make_copy("", true, "#!/bin/sh\necho staged\n")},
        {"both, filling the gap", make_copy(random_bytes(GAP_COPY_CAPACITY - 100, 2), true, random_bytes(100, 3))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_gap_copy(device(), c.copy));
        expect_outside_untouched();
        GapCopy back = make_copy("stale", true, "stale");
        ASSERT_TRUE(read_gap_copy(device(), back));
        EXPECT_EQ(back.configuration, c.copy.configuration);
        EXPECT_EQ(back.has_script, c.copy.has_script);
        EXPECT_EQ(back.script, c.copy.script);
        // Behind the payload the area holds zeros, not what was there before.
        EXPECT_EQ(area().substr(GAP_COPY_HEADER + c.copy.size()),
                  std::string(GAP_COPY_CAPACITY - c.copy.size(), '\0'));
    }
}

TEST_F(GapCopyTest, ClearingLeavesZerosAndNoCopy) {
    ASSERT_TRUE(write_gap_copy(device(), make_copy(random_bytes(3000, 4), true, "script")));
    ASSERT_TRUE(clear_gap_copy(device()));
    EXPECT_EQ(area(), std::string(GAP_COPY_AREA, '\0'));
    expect_outside_untouched();
    GapCopy back = make_copy("stale", true, "");
    EXPECT_FALSE(read_gap_copy(device(), back));
    EXPECT_TRUE(back.empty());
}

TEST_F(GapCopyTest, TooLargeIsRefusedAndNothingWritten) {
    ASSERT_TRUE(write_gap_copy(device(), make_copy("kept", false, "")));
    const std::string before = image();
    EXPECT_FALSE(write_gap_copy(device(), make_copy(random_bytes(GAP_COPY_CAPACITY, 5), true, "x")));
    EXPECT_EQ(image(), before);
}

TEST_F(GapCopyTest, AnythingButAnIntactCopyIsRefused) {
    ASSERT_TRUE(write_gap_copy(device(), make_copy(random_bytes(2000, 6), true, "echo hi\n")));
    const std::string good = image();
    const size_t start = GAP_COPY_OFFSET;
    // Offsets within the area: magic, configuration length, script length,
    // flags, reserved, digest, first and last payload byte, a byte behind
    // the payload (a torn write of a longer copy would leave such bytes).
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{12}, size_t{16}, size_t{20}, size_t{24},
                      size_t{55}, GAP_COPY_HEADER, GAP_COPY_HEADER + 2007, GAP_COPY_HEADER + 2008}) {
        SCOPED_TRACE(at);
        std::string damaged = good;
        damaged[start + at] = static_cast<char>(damaged[start + at] ^ 0x01);
        store(damaged);
        GapCopy back;
        bool taken = read_gap_copy(device(), back);
        // The byte behind the payload is covered by no digest: the copy
        // stands, unchanged.
        if (at == GAP_COPY_HEADER + 2008) {
            EXPECT_TRUE(taken);
            EXPECT_EQ(back.script, "echo hi\n");
        } else {
            EXPECT_FALSE(taken);
            EXPECT_TRUE(back.empty());
        }
    }
    struct Garbage {
        const char* name;
        std::string area;
    } garbage[] = {{"zeros", std::string(GAP_COPY_AREA, '\0')},
                   {"another loader's code", random_bytes(GAP_COPY_AREA, 7)},
                   {"the magic alone", "QVGAPCP1" + std::string(GAP_COPY_AREA - 8, '\0')}};
    for (const Garbage& g : garbage) {
        SCOPED_TRACE(g.name);
        std::string bytes = good;
        bytes.replace(start, GAP_COPY_AREA, g.area);
        store(bytes);
        GapCopy back;
        EXPECT_FALSE(read_gap_copy(device(), back));
    }
}

// Headers outside the format are refused even when sealed: lengths beyond
// the gap (before any digest is taken over bytes beyond it), a reserved
// word that is set, a copy of nothing.
TEST_F(GapCopyTest, SealedHeadersOutsideTheFormatAreRefused) {
    ASSERT_TRUE(write_gap_copy(device(), make_copy("abc", false, "")));
    std::string bytes = image();
    // Configuration lengths beyond the gap, a reserved word that is not 0,
    // and a copy of nothing (no configuration, no script), each sealed over
    // the payload its header names (the whole gap where that is more).
    const struct {
        size_t at;
        uint32_t value;
        size_t payload;
    } cases[] = {{8, uint32_t(GAP_COPY_CAPACITY + 1), GAP_COPY_CAPACITY},
                 {8, 0xffffffffu, GAP_COPY_CAPACITY}, {20, 1u, 3}, {8, 0, 0}};
    for (const auto& [at, value, payload] : cases) {
        SCOPED_TRACE(value);
        std::string header = bytes.substr(GAP_COPY_OFFSET, GAP_COPY_HEADER);
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(value >> (8 * i));
        std::fill(header.begin() + 24, header.end(), '\0');
        libinstall::Sha256 digest;
        digest.update(header.data(), header.size());
        digest.update(bytes.data() + GAP_COPY_OFFSET + GAP_COPY_HEADER, payload);
        libinstall::Sha256Digest seal = digest.digest();
        header.replace(24, 32, reinterpret_cast<const char*>(seal.data()), 32);
        std::string damaged = bytes;
        damaged.replace(GAP_COPY_OFFSET, GAP_COPY_HEADER, header);
        store(damaged);
        GapCopy back;
        EXPECT_FALSE(read_gap_copy(device(), back));
    }
}

TEST_F(GapCopyTest, MissingDeviceGivesFalse) {
    GapCopy back;
    EXPECT_FALSE(read_gap_copy("/dev/gap-copy-test-absent", back));
    EXPECT_FALSE(write_gap_copy("/dev/gap-copy-test-absent", make_copy("x", false, "")));
}

}  // namespace
