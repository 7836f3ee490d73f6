// An in-memory copy of a directory tree (the configuration store), kept
// across the erasure of the disk and written back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// One block of the snapshot's record stream; its data area follows the
// header in the same allocation.
struct SnapshotBlock {
    uint32_t tag;         // SNAPSHOT_TAG while in use, 0 just before freeing
    int32_t size;         // capacity while filling the last block, else bytes held
    int32_t pos;          // bytes filled while filling, else read position
    SnapshotBlock* next;  // following block, or null

    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// The marker of a block in use.
constexpr uint32_t SNAPSHOT_TAG = 0x534e4150u;  // "SNAP"
// Data area of an ordinary block.
constexpr int32_t SNAPSHOT_BLOCK_SIZE = 16000;

// A snapshot is known by its first block.
using ConfigSnapshot = SnapshotBlock*;

// Records the tree below root (regular files and directories, with their
// status and contents; other kinds are passed over); null when root cannot
// be recorded or memory runs out. An entry that cannot be recorded (also a
// file whose length is not its recorded size) leaves no record and ends the
// walk of its directory.
ConfigSnapshot snapshot_tree(const char* root);
// Recreates every record at its path with its mode, owner and times (a
// directory's times once its entries are in) and frees the snapshot; true
// when all were recreated, stopping at the first that was not (such as a
// directory that exists). A bad tag: false, nothing written, snapshot left
// alone.
bool restore_snapshot(ConfigSnapshot snapshot);
// The bytes of a complete snapshot's record stream, all its blocks
// together.
size_t snapshot_stream_size(ConfigSnapshot snapshot);
// Copies the record stream of a complete snapshot to out, which holds
// snapshot_stream_size bytes.
void copy_snapshot_stream(ConfigSnapshot snapshot, unsigned char* out);
// A complete snapshot holding the record stream of length bytes (as
// copy_snapshot_stream gave it), in one block so that no path spans two;
// null when memory runs out or the stream is longer than one block can be.
ConfigSnapshot snapshot_from_stream(const unsigned char* stream, size_t length);
// Frees every block.
void free_snapshot(ConfigSnapshot snapshot);
