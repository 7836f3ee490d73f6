// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/child_stream.h"
char log_path[32] = "/dev/tty9";
pid_t ChildStream::current_child = -1;
int ChildStream::run_and_wait(const char*, const char*, ...) { return -1; }
FILE* ChildStream::open_reader(const char*, ...) { return nullptr; }
FILE* ChildStream::open_writer(const char*, ...) { return nullptr; }
FILE* ChildStream::open_function_writer(ChildFunction, const char*, bool) { return nullptr; }
int ChildStream::close_and_wait(FILE*) { return -1; }
