// Reading the reports of the partitioning tool, whose lines of interest
// name a device.
#pragma once

#include <cstdio>

// Reads into line (size bytes) the next line of stream that starts with
// "/dev/"; the rest of a line longer than the buffer is passed over, so
// that its continuation is never taken for a line of its own. False at the
// end of the stream.
bool read_device_line(FILE* stream, char* line, int size);
