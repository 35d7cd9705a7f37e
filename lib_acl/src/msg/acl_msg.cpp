// The process log: line building, the console fallback and the fatal exit.
#include "acl_msg.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/self.h"

namespace {

constexpr int kExitFatal = 3;  // status of a process ended by fatal or panic

constexpr int kFoldAfter = 5;            // repeats written whole before folding starts
constexpr std::time_t kFoldGap = 10;     // a repeat within this many seconds is folded
constexpr std::time_t kFoldReport = 60;  // a folded run is reported at least this often

struct Logger {
    std::mutex lock;  // whole lines, and everything below
    std::FILE* stream = nullptr;
    char tag[256] = "";
    std::string path;
    long long limit = 0;  // bytes; 0: no cap while running
    long long size = 0;   // bytes in the file now
    bool fold = false;
    std::string last;  // level and message of the last warning or error written
    std::time_t last_time = 0;
    std::time_t fold_start = 0;
    int repeats = 0;  // lines folded into `last` and not reported yet
    int written = 0;  // lines of `last` written whole in a row
};

Logger& logger() {
    static Logger* instance = new Logger;  // never destroyed: threads may log during exit
    return *instance;
}

enum class Level { info, warn, error, fatal, panic };

struct LevelName {
    int number;
    const char* name;
};

constexpr LevelName level_names[] = {
    {0, "info"}, {1, "warn"}, {1, "error"}, {1, "fatal"}, {1, "panic"},
};

// Formats one whole line into `line`; returns its length (at most
// ACL_MSG_LINE_MAX, "\r\n" included), or -1 when the message does not fit.
// The buffer has one byte more than a line for the NUL that the formatting
// writes.
int build_line(char (&line)[ACL_MSG_LINE_MAX + 1], const char* tag, Level level, const char* fmt,
               va_list ap, size_t* prefix_len = nullptr) {
    std::time_t now = std::time(nullptr);
    std::tm tm_now;
    localtime_r(&now, &tm_now);
    size_t n = std::strftime(line, sizeof(line), "%Y/%m/%d %H:%M:%S", &tm_now);

    const LevelName& lv = level_names[static_cast<int>(level)];
    int prefix = std::snprintf(line + n, sizeof(line) - n, " %s(pid=%d, tid=%ld)(%d, %s): ", tag,
                               platform::process_id(), platform::thread_id(), lv.number, lv.name);
    if (prefix < 0 || n + static_cast<size_t>(prefix) >= sizeof(line)) return -1;
    n += static_cast<size_t>(prefix);
    if (prefix_len != nullptr) *prefix_len = n;

    // The message and "\r\n" must both fit; otherwise no line at all.
    size_t room = ACL_MSG_LINE_MAX - n;
    int msg = std::vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    if (msg < 0 || static_cast<size_t>(msg) + 2 > room) return -1;
    n += static_cast<size_t>(msg);
    line[n++] = '\r';
    line[n++] = '\n';
    return static_cast<int>(n);
}

void write_console(Level level, const char* fmt, va_list ap) {
    if (level == Level::fatal) std::fputs("fatal:", stdout);
    std::vprintf(fmt, ap);
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
}

void put_line(Logger& log, const char* line, int len);

// A line of the logger's own, under the lock already held.
void put_own(Logger& log, Level level, const char* fmt, ...) ACL_PRINTF(3, 4);
void put_own(Logger& log, Level level, const char* fmt, ...) {
    char line[ACL_MSG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int len = build_line(line, log.tag, level, fmt, ap);
    va_end(ap);
    if (len > 0) put_line(log, line, len);
}

// Started again rather than grown: one bad server retried in a loop must not
// fill the disk. The lines so far move to "<log>.1" (replacing the one kept
// before), so the newest lines before the start are still there to read;
// where that cannot be done the file is emptied instead.
void start_again(Logger& log) {
    long long had = log.size;
    if (std::fflush(log.stream) != 0) return;
    const std::string kept = log.path + ".1";
    bool moved = false;
    if (platform::file_rename(log.path.c_str(), kept.c_str()) == 0) {
        std::FILE* fp = platform::file_open_append_private(log.path.c_str());
        if (fp != nullptr) {
            std::setvbuf(fp, nullptr, _IOFBF, 4096);
            std::fclose(log.stream);
            log.stream = fp;
            moved = true;
        } else {
            platform::file_rename(kept.c_str(), log.path.c_str());
        }
    }
    if (!moved && platform::file_truncate(log.path.c_str()) != 0) return;
    log.size = 0;
    if (moved)
        put_own(log, Level::info,
                "%s(%d): log passed %lld bytes, started again; earlier lines in %s", "acl_msg",
                __LINE__, had, kept.c_str());
    else
        put_own(log, Level::info, "%s(%d): log passed %lld bytes, started again", "acl_msg",
                __LINE__, had);
}

void put_line(Logger& log, const char* line, int len) {
    if (log.stream == nullptr) return;
    if (log.limit > 0 && log.size + len >= log.limit && log.size > 0) start_again(log);
    size_t put = std::fwrite(line, 1, static_cast<size_t>(len), log.stream);
    if (put != static_cast<size_t>(len) || std::fflush(log.stream) != 0) {
        // A log that cannot take a whole line is closed for the rest of the run.
        std::fclose(log.stream);
        log.stream = nullptr;
        log.tag[0] = '\0';
        return;
    }
    log.size += len;
}

void report_repeats(Logger& log) {
    if (log.repeats == 0) return;
    int n = log.repeats;
    log.repeats = 0;
    put_own(log, Level::info, "%s(%d): last message repeated %d times", "acl_msg", __LINE__, n);
}

// Whether the line is a repeat to fold instead of writing; reports a folded
// run when the line differs or the run has gone on for a while.
bool fold_line(Logger& log, Level level, const char* line, int len, size_t prefix) {
    if (!log.fold) return false;
    std::time_t now = std::time(nullptr);
    if (level != Level::warn && level != Level::error) {
        report_repeats(log);
        log.last.clear();
        return false;
    }
    std::string msg(1, static_cast<char>('0' + static_cast<int>(level)));
    msg.append(line + prefix, static_cast<size_t>(len) - prefix);
    if (msg == log.last && now - log.last_time < kFoldGap) {
        log.last_time = now;
        // A few repeats are normal (one per key, per try); a run of them is a loop.
        if (log.written < kFoldAfter) {
            log.written++;
            return false;
        }
        if (log.repeats == 0) log.fold_start = now;
        log.repeats++;
        if (now - log.fold_start >= kFoldReport) report_repeats(log);
        return true;
    }
    report_repeats(log);
    log.last = msg;
    log.last_time = now;
    log.written = 1;
    return false;
}

void write_line(Level level, const char* fmt, va_list ap) {
    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    if (log.stream == nullptr) {
        write_console(level, fmt, ap);
        return;
    }
    char line[ACL_MSG_LINE_MAX + 1];
    size_t prefix = 0;
    int len = build_line(line, log.tag, level, fmt, ap, &prefix);
    if (len < 0) return;
    if (fold_line(log, level, line, len, prefix)) return;
    put_line(log, line, len);
}

}  // namespace

void acl_msg_open(const char* path, const char* info_pre) {
    if (path == nullptr || *path == '\0' || info_pre == nullptr || *info_pre == '\0') {
        std::printf("%s: can't open log file=%s, info_pre=%s,%s\n", "acl_msg_open",
                    path ? path : "(null)", info_pre ? info_pre : "(null)", "invalid argument");
        return;
    }
    std::FILE* fp = platform::file_open_append_private(path);
    if (fp == nullptr) {
        std::printf("%s: can't open log file=%s, info_pre=%s,%s\n", "acl_msg_open", path, info_pre,
                    platform::last_error_text().c_str());
        return;
    }
    std::setvbuf(fp, nullptr, _IOFBF, 4096);

    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    if (log.stream != nullptr) std::fclose(log.stream);
    log.stream = fp;
    std::snprintf(log.tag, sizeof(log.tag), "%s", info_pre);
    log.path = path;
    log.size = std::max<long long>(platform::file_size(path), 0);
    log.last.clear();
    log.repeats = 0;
}

void acl_msg_set_limit(long long bytes) {
    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    log.limit = bytes > 0 ? bytes : 0;
}

void acl_msg_set_fold(int on) {
    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    log.fold = on != 0;
    if (!log.fold) report_repeats(log);
}

void acl_msg_close(void) {
    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    report_repeats(log);
    if (log.stream != nullptr) std::fclose(log.stream);
    log.stream = nullptr;
    log.tag[0] = '\0';
}

int acl_msg_opened(void) {
    Logger& log = logger();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.stream != nullptr;
}

#define ACL_MSG_LEVEL(func, level)    \
    void func(const char* fmt, ...) { \
        va_list ap;                   \
        va_start(ap, fmt);            \
        write_line(level, fmt, ap);   \
        va_end(ap);                   \
    }

ACL_MSG_LEVEL(acl_msg_info, Level::info)
ACL_MSG_LEVEL(acl_msg_warn, Level::warn)
ACL_MSG_LEVEL(acl_msg_error, Level::error)

// Fatal and panic end the process without unwinding or a crash dump: the line
// is the whole report.
void acl_msg_fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(Level::fatal, fmt, ap);
    va_end(ap);
    std::_Exit(kExitFatal);
}

void acl_msg_panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(Level::panic, fmt, ap);
    va_end(ap);
    std::_Exit(kExitFatal);
}
