// The gap copy read from whatever a disk's sectors 1 to 62 hold: a copy is
// taken only with lengths inside the gap and flags it knows, and what is
// taken, written again, gives back the same header and payload. With the
// first input byte odd the harness seals the rest itself (the digest over
// the header as given and the payload its lengths name), so that the
// length and flag checks are reached beyond the digest.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "disk/gap_copy.h"
#include "fuzz/fuzz_support.h"
#include "libinstall/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string const path = fuzz::scratch() + "/disk";
    if (size == 0) return 0;
    std::string area(reinterpret_cast<const char*>(data) + 1, size - 1);
    area.resize(GAP_COPY_AREA, '\0');
    if (data[0] & 1) {
        std::uint32_t lengths[2];
        std::memcpy(lengths, area.data() + 8, sizeof lengths);
        std::size_t payload = std::size_t{lengths[0]} + lengths[1];
        if (payload <= GAP_COPY_CAPACITY) {
            std::memset(&area[24], 0, 32);
            libinstall::Sha256 digest;
            digest.update(area.data(), GAP_COPY_HEADER + payload);
            libinstall::Sha256Digest seal = digest.digest();
            std::memcpy(&area[24], seal.data(), seal.size());
        }
    }
    FUZZ_CHECK(fuzz::write_file(path, std::string(GAP_COPY_OFFSET, '\0') + area));
    GapCopy copy;
    if (!read_gap_copy(path.c_str(), copy)) {
        FUZZ_CHECK(copy.empty());
        return 0;
    }
    FUZZ_CHECK(copy.size() <= GAP_COPY_CAPACITY);
    FUZZ_CHECK(copy.has_script || copy.script.empty());
    FUZZ_CHECK(write_gap_copy(path.c_str(), copy));
    GapCopy again;
    FUZZ_CHECK(read_gap_copy(path.c_str(), again));
    FUZZ_CHECK(again.configuration == copy.configuration && again.script == copy.script &&
               again.has_script == copy.has_script);
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(written.size() == GAP_COPY_OFFSET + GAP_COPY_AREA);
    FUZZ_CHECK(written.compare(GAP_COPY_OFFSET, GAP_COPY_HEADER + copy.size(), area, 0,
                               GAP_COPY_HEADER + copy.size()) == 0);
    return 0;
}
