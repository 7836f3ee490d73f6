// Carries a directory tree across its own removal the way the installation
// sequence carries the configuration store across the erasure of the disk:
//   snapshot_roundtrip ROOT ASIDE [--flush]
// snapshots ROOT, renames ROOT to ASIDE (the tree is then gone from ROOT),
// writes the snapshot back to ROOT, and prints the seconds each half took
// as "snapshot S restore S". With --flush it then flushes ROOT's file system
// to the disk as the installation does before its packages (syncfs) and
// adds "flush S". Exit status 0 only when every step succeeded.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/fd.h"
#include "base/sys.h"
#include "disk/config_snapshot.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    bool flush = argc == 4 && std::strcmp(argv[3], "--flush") == 0;
    if (argc != 3 && !flush) {
        std::fprintf(stderr, "usage: snapshot_roundtrip ROOT ASIDE [--flush]\n");
        return 2;
    }
    double start = now();
    ConfigSnapshot snapshot = snapshot_tree(argv[1]);
    double taken = now();
    if (!snapshot) {
        std::fprintf(stderr, "snapshot_roundtrip: no snapshot of %s\n", argv[1]);
        return 1;
    }
    if (std::rename(argv[1], argv[2]) != 0) {
        std::perror("snapshot_roundtrip: rename");
        free_snapshot(snapshot);
        return 1;
    }
    double moved = now();
    bool restored = restore_snapshot(snapshot);
    double done = now();
    std::printf("snapshot %.6f restore %.6f", taken - start, done - moved);
    if (!restored) {
        std::fprintf(stderr, "\nsnapshot_roundtrip: restore of %s failed\n", argv[1]);
        return 1;
    }
    if (flush) {
        base::Fd root(base::open_retry(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid() || !base::sync_file_system(root.get())) {
            std::perror("\nsnapshot_roundtrip: syncfs");
            return 1;
        }
        std::printf(" flush %.6f", now() - done);
    }
    std::printf("\n");
    return 0;
}
