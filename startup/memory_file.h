// A whole file held in memory, handed out in pieces.
#pragma once

#include <cstdint>

class MemoryFile {
public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // Reads the whole file into memory; false on any failure, including a
    // file that ends before its recorded size.
    bool load(const char* path);
    // Copies up to maximum bytes from the read position; 0 at the end.
    uint32_t read(void* destination, uint32_t maximum);
    // Frees the data and empties the record.
    void release();

    uint32_t size = 0;
    uint32_t position = 0;
    unsigned char* data = nullptr;
};
