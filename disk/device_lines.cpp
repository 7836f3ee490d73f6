#include "disk/device_lines.h"

#include <cstring>

bool read_device_line(FILE* stream, char* line, int size) {
    if (size <= 0) return false;
    // Byte by byte rather than fgets: a NUL byte in the report would hide
    // from strchr the line end that fgets consumed, and the next line would
    // be passed over as the rest of this one.
    for (;;) {
        int kept = 0;
        int c;
        while ((c = std::getc(stream)) != EOF && c != '\n') {
            if (kept < size - 1) line[kept++] = char(c);
        }
        if (c == '\n' && kept < size - 1) line[kept++] = '\n';
        line[kept] = '\0';
        if (c == EOF && kept == 0) return false;
        if (std::strncmp(line, "/dev/", 5) == 0) return true;
        if (c == EOF) return false;
    }
}
