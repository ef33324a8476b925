// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace {
// Stores each formatted log line in one mutex-guarded list, which take_log_lines empties by
// swapping it out, so no line is returned twice.
std::mutex lines_mutex;
std::vector<LogLine> lines;
}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Text past 1023 bytes is cut off here.
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.push_back({prio, tag == nullptr, text});
    // Set last, so nothing above can overwrite it.
    errno = kLogErrno;
    return 1;
}

std::vector<LogLine> take_log_lines()
{
    std::lock_guard<std::mutex> lock(lines_mutex);
    std::vector<LogLine> taken;
    taken.swap(lines);
    return taken;
}
