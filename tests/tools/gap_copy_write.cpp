// Writes a gap copy that fills the whole gap onto DEVICE and clears it
// again, as an installation does before and after its erasure:
//   gap_copy_write DEVICE
// prints "seconds S" for both writes with their flushes. Exit status 0 only
// when both succeeded. DEVICE's sectors 1 to 62 are overwritten.
#include <cstdio>
#include <ctime>

#include "disk/gap_copy.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gap_copy_write DEVICE\n");
        return 2;
    }
    GapCopy copy;
    copy.configuration.assign(GAP_COPY_CAPACITY, 'c');
    double start = now();
    if (!write_gap_copy(argv[1], copy) || !clear_gap_copy(argv[1])) {
        std::fprintf(stderr, "gap_copy_write: %s cannot be written\n", argv[1]);
        return 1;
    }
    std::printf("seconds %.6f\n", now() - start);
    return 0;
}
