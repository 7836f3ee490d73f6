/*
 * Stores a configuration stream and an optional script as one sealed record in a fixed area of a
 * disk, and reads it back only if it checks out. Writing builds the whole area in memory, header
 * first and then the two payload parts end to end, seals it with SHA-256 and hands it to the
 * device in one piece. Reading loads the same area and tests magic, lengths, flags and digest
 * before anything reaches the caller. Clearing is just writing an empty copy.
 */
#include "disk/gap_copy.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/digest.h"

namespace {

constexpr unsigned char MAGIC[8] = {'Q', 'V', 'G', 'A', 'P', 'C', 'P', '1'};
constexpr uint32_t HAS_SCRIPT = 1;

// Header fields, little-endian, at these offsets; the digest covers the
// header with its own field zeroed, then the payload.
// Bytes 20 to 23 are reserved and 0.
constexpr size_t AT_CONFIGURATION = 8, AT_SCRIPT = 12, AT_FLAGS = 16, AT_RESERVED = 20, AT_DIGEST = 24;

void put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t get32(const unsigned char* at) {
    uint32_t value = 0;
    // Widened before the shift, since a byte of 0x80 or more promoted to int would be shifted into
    // the sign bit at i = 3.
    for (int i = 0; i < 4; ++i) value |= uint32_t{at[i]} << (8 * i);
    return value;
}

libinstall::Sha256Digest seal(const unsigned char* area, size_t payload) {
    // Works on a copy of the header because the reader's area still holds the stored digest, while
    // the writer's field is still zero; both must hash the same bytes.
    unsigned char header[GAP_COPY_HEADER];
    std::memcpy(header, area, sizeof header);
    std::memset(header + AT_DIGEST, 0, sizeof(libinstall::Sha256Digest));
    libinstall::Sha256 digest;
    digest.update(header, sizeof header);
    digest.update(area + GAP_COPY_HEADER, payload);
    return digest.digest();
}

bool write_area(const char* device, const unsigned char* area) {
    base::Fd disk(base::open_retry(device, O_WRONLY | O_CLOEXEC));
    return disk.valid() && base::pwrite_all(disk.get(), area, GAP_COPY_AREA, GAP_COPY_OFFSET) &&
           base::sync_data(disk.get());
}

}  // namespace

bool read_gap_copy(const char* device, GapCopy& copy) {
    copy = GapCopy{};
    std::vector<unsigned char> area(GAP_COPY_AREA);
    base::Fd disk(base::open_retry(device, O_RDONLY | O_CLOEXEC));
    if (!disk.valid() ||
        base::pread_full(disk.get(), area.data(), area.size(), GAP_COPY_OFFSET) != ssize_t(area.size()))
        return false;
    if (std::memcmp(area.data(), MAGIC, sizeof MAGIC) != 0) return false;
    size_t configuration = get32(&area[AT_CONFIGURATION]);
    size_t script = get32(&area[AT_SCRIPT]);
    uint32_t flags = get32(&area[AT_FLAGS]);
    // Subtracting after the first test cannot wrap: a configuration of 31000 bytes leaves 688 of
    // the 31688 for the script. These bounds also keep seal inside the area.
    if (configuration > GAP_COPY_CAPACITY || script > GAP_COPY_CAPACITY - configuration) return false;
    // The flag with length 0 means an empty script; script bytes without the flag are refused.
    if ((flags & ~HAS_SCRIPT) != 0 || (script != 0 && !(flags & HAS_SCRIPT))) return false;
    if (get32(&area[AT_RESERVED]) != 0) return false;
    // The writer clears the area rather than seal a copy of nothing.
    if (configuration == 0 && !(flags & HAS_SCRIPT)) return false;
    libinstall::Sha256Digest stored;
    std::memcpy(stored.data(), &area[AT_DIGEST], stored.size());
    if (seal(area.data(), configuration + script) != stored) return false;
    const char* payload = reinterpret_cast<const char*>(&area[GAP_COPY_HEADER]);
    copy.configuration.assign(payload, configuration);
    copy.has_script = flags & HAS_SCRIPT;
    copy.script.assign(payload + configuration, script);
    return true;
}

bool write_gap_copy(const char* device, const GapCopy& copy) {
    if (copy.size() > GAP_COPY_CAPACITY) return false;
    // Starts zeroed, so the reserved bytes are 0, an older, longer payload is overwritten to its
    // end, and an empty copy fails the magic test when read.
    std::vector<unsigned char> area(GAP_COPY_AREA);
    if (!copy.empty()) {
        std::memcpy(area.data(), MAGIC, sizeof MAGIC);
        put32(&area[AT_CONFIGURATION], static_cast<uint32_t>(copy.configuration.size()));
        put32(&area[AT_SCRIPT], static_cast<uint32_t>(copy.script.size()));
        put32(&area[AT_FLAGS], copy.has_script ? HAS_SCRIPT : 0);
        std::memcpy(&area[GAP_COPY_HEADER], copy.configuration.data(), copy.configuration.size());
        std::memcpy(&area[GAP_COPY_HEADER + copy.configuration.size()], copy.script.data(),
                    copy.script.size());
        // Comes after every other field and the payload are in place, as any later change would
        // break the digest.
        libinstall::Sha256Digest digest = seal(area.data(), copy.size());
        std::memcpy(&area[AT_DIGEST], digest.data(), digest.size());
    }
    return write_area(device, area.data());
}

bool clear_gap_copy(const char* device) { return write_gap_copy(device, GapCopy{}); }
