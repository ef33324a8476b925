// SPDX-License-Identifier: Apache-2.0
// The static tools' log: Debian has no static liblog, so the static tools
// link this instead. It writes each line the library logs to standard error
// in the form of liblog's own writer to stderr, which the shared build shows
// (the program's name as the tag, the priority's letter, the date and time,
// process and thread, the text):
//   quibex-client E 12-25 09:48:03   112   112 quibex_socket_sendto - ...
// The time is UTC: the local time would read a time zone file of the device.
// Lines below the minimum priority (info, or what the tool sets) are left
// out, as liblog does.
#include <android/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

int minimum_priority = ANDROID_LOG_DEFAULT;

int effective_minimum()
{
    return minimum_priority == ANDROID_LOG_DEFAULT ? ANDROID_LOG_INFO : minimum_priority;
}

// liblog's letter for each priority, from ANDROID_LOG_UNKNOWN on.
char priority_letter(int prio)
{
    static const char kLetters[] = "XXVDIWEF";
    return prio >= 0 && prio < static_cast<int>(sizeof(kLetters) - 1) ? kLetters[prio] : 'X';
}

// Writes "MM-DD hh:mm:ss" of t, in UTC. Not gmtime or strftime, which read
// the time zone file all the same: the days since 1970 to a civil date.
void utc_stamp(time_t t, char* stamp, size_t size)
{
    long long days = t / 86400;
    long long secs = t % 86400;
    // Eras of 400 years from 0000-03-01, so that February is the year's end.
    long long z = days + 719468;
    long long era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    (void)snprintf(stamp, size, "%02lld-%02lld %02lld:%02lld:%02lld", month, day, secs / 3600, secs / 60 % 60,
                   secs % 60);
}

}  // namespace

int __android_log_set_minimum_priority(int priority)
{
    int previous = minimum_priority;
    minimum_priority = priority;
    return previous;
}

int __android_log_get_minimum_priority()
{
    return minimum_priority;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    if (prio < effective_minimum())
        return 0;
    int saved = errno;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    char stamp[32];
    utc_stamp(time(nullptr), stamp, sizeof(stamp));
    // One write per line, so that lines of threads at once do not mix.
    char line[1200];
    int len = snprintf(line, sizeof(line), "%s %c %s %5d %5d %s\n", tag != nullptr ? tag : program_invocation_short_name,
                       priority_letter(prio), stamp, static_cast<int>(getpid()), static_cast<int>(gettid()), text);
    if (len > static_cast<int>(sizeof(line)) - 1) {
        len = static_cast<int>(sizeof(line)) - 1;
        line[len - 1] = '\n';
    }
    ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(len));
    int result = written < 0 ? -errno : static_cast<int>(written);
    errno = saved;
    return result;
}
