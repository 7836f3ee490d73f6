// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/memory_file.h"
MemoryFile::~MemoryFile() { release(); }
bool MemoryFile::load(const char*) { return false; }
uint32_t MemoryFile::read(void*, uint32_t) { return 0; }
void MemoryFile::release() { delete[] data; data = nullptr; size = 0; position = 0; }
