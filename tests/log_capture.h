// SPDX-License-Identifier: Apache-2.0
// Captures the library's log lines: the test program defines the log call
// itself, so the library's calls land here instead of in liblog. Like a log
// that writes to a socket, it leaves errno changed (to kLogErrno).
#ifndef QUIBEX_TESTS_LOG_CAPTURE_H
#define QUIBEX_TESTS_LOG_CAPTURE_H

#include <android/log.h>
#include <errno.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct LogLine {
    int prio;
    bool null_tag;
    std::string text;  // formatted, byte for byte
};

constexpr int kLogErrno = EPIPE;

// Every line written since the last call, from all threads, oldest first.
std::vector<LogLine> take_log_lines();

inline bool operator==(const LogLine& a, const LogLine& b)
{
    return a.prio == b.prio && a.null_tag == b.null_tag && a.text == b.text;
}

inline void PrintTo(const LogLine& line, std::ostream* os)
{
    *os << "{prio " << line.prio << (line.null_tag ? ", null tag, " : ", tag, ")
        << testing::PrintToString(line.text) << "}";
}

// An error line with the null tag, as the library writes them.
inline LogLine error_line(const std::string& text)
{
    return {ANDROID_LOG_ERROR, true, text};
}

// The system's text for err and its number, as the library's lines show them.
inline std::string errno_text(int err)
{
    return std::string(strerror(err)) + "(" + std::to_string(err) + ")";
}

#endif
