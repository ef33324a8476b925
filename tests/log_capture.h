// Captures the library's log lines: the test program defines the log call
// itself, so the library's calls land here instead of in liblog.
#ifndef QUIBEX_TESTS_LOG_CAPTURE_H
#define QUIBEX_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

struct LogLine {
    int prio;
    bool null_tag;
    std::string text;  // formatted, byte for byte
};

// Every line written since the last call, from all threads, oldest first.
std::vector<LogLine> take_log_lines();

#endif
