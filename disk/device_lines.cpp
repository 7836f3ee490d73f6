#include "disk/device_lines.h"

#include <cstring>

bool read_device_line(FILE* stream, char* line, int size) {
    while (std::fgets(line, size, stream)) {
        if (!std::strchr(line, '\n')) {
            int c;
            while ((c = std::getc(stream)) != EOF && c != '\n') {
            }
        }
        if (std::strncmp(line, "/dev/", 5) == 0)
            return true;
    }
    return false;
}
