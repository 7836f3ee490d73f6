#include "startup/memory_file.h"

#include <fcntl.h>

#include <cstring>
#include <new>

#include "base/fd.h"
#include "base/medium_sys.h"
#include "base/sys.h"

MemoryFile::~MemoryFile() { release(); }

bool MemoryFile::load(const char* path) {
    base::Fd file(base::open_retry(path, O_RDONLY));
    if (!file.valid()) return false;
    uint64_t length = 0;
    // A size that the record cannot count is refused rather than cut.
    if (!base::file_size(file.get(), &length) || length > UINT32_MAX) return false;
    delete[] data;
    data = nullptr;
    size = static_cast<uint32_t>(length);
    if (size == 0) return true;
    data = new (std::nothrow) unsigned char[size];
    if (data == nullptr) {
        size = 0;
        return false;
    }
    // A file that ends before its recorded size (it shrank, or the medium
    // lies) is a failed load, never a wait for more data.
    if (base::read_full(file.get(), data, size) != static_cast<ssize_t>(size)) {
        release();
        return false;
    }
    return true;
}

uint32_t MemoryFile::read(void* destination, uint32_t maximum) {
    uint32_t left = position < size ? size - position : 0;
    uint32_t count = maximum < left ? maximum : left;
    if (count > 0) std::memcpy(destination, data + position, count);
    position += count;
    return count;
}

void MemoryFile::release() {
    size = 0;
    position = 0;
    delete[] data;
    data = nullptr;
}
