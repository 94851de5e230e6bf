/*
 * Turns JSON-lines session logs into printed summaries and can go on printing what is appended to
 * the last file. Each line is parsed on its own and passed to take(), which folds it into a
 * Summary; print() writes that Summary once the file has been read to its end. A missing or
 * mistyped member reads as empty text or 0, so an incomplete record never stops the run. Following
 * starts only when each file could be read and had a session header, and the last one holds no
 * SESSION_END.
 */
#include "log_summary.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "frames.h"

namespace qvj::client {

namespace {

using nlohmann::json;

std::string text(const json& line, const char* member) {
    const auto it = line.find(member);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a non-negative integer counts: nlohmann/json keeps -1 as a signed and 1.5 as a floating
// value, so both read as 0, like a missing member.
unsigned long long number(const json& line, const char* member) {
    const auto it = line.find(member);
    return it != line.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0ull;
}

std::string oneLine(const json& l) {
    char head[96];
    std::snprintf(head, sizeof head, "tid %-6llu %-28s %-24s a=0x%llX b=0x%llX c=0x%llX", number(l, "tid"),
                  text(l, "api").c_str(), text(l, "event").c_str(), number(l, "a"), number(l, "b"), number(l, "c"));
    // Appended outside the fixed buffer, so a long detail is kept whole.
    const std::string detail = text(l, "detail");
    return detail.empty() ? head : std::string(head) + "  " + detail;
}

// A channel as the log shows it: its protocol and its latest counters.
struct ChannelLog {
    uint32_t protocol = 0;
    std::string counters;
    bool stopped = false;  // the counters are the final ones (CHANNEL_STOPPED)
};

struct Summary {
    json header;
    // Keyed by event name, so the printed counts come out in alphabetical order; records without
    // an event are counted under the empty name.
    std::map<std::string, unsigned> events;
    std::vector<std::string> devices, errors;
    std::map<unsigned long long, ChannelLog> channels;
    unsigned long long lastFiletime = 0;
    unsigned long long dropped = 0, skipped = 0;
    bool ended = false;
    unsigned unreadable = 0;
};

// Adds one record to the totals. CONNECT_OK only creates the channel's entry, with protocol 0, so
// that print() can show a channel that has not reported yet.
void take(Summary& s, const json& l) {
    const std::string event = text(l, "event");
    ++s.events[event];
    // Keeps the largest stamp, not the latest line's, so records written out of order cannot
    // shorten the session.
    if (const unsigned long long t = number(l, "filetime"); t > s.lastFiletime) s.lastFiletime = t;
    if (event == "SESSION_BEGIN") s.header = l;
    else if (event == "SESSION_END") s.ended = true;
    else if (event == "LOG_RECORDS_DROPPED") s.dropped += number(l, "count");
    else if (event == "LOG_OPEN_ATTEMPTS_SKIPPED") s.skipped += number(l, "count");
    else if (event == "DEVICE_IDENTITY")
        s.devices.push_back("device " + std::to_string(number(l, "a")) + " port " + std::to_string(number(l, "b")) +
                            ": " + text(l, "detail"));
    else if (event == "CONNECT_OK") (void)s.channels[number(l, "a")];
    else if (event == "ERROR") s.errors.push_back(oneLine(l));
    else if (event == "CHANNEL_HEALTH" || event == "CHANNEL_STOPPED") {
        // Health reports come every few seconds; the stop's counters are the last word.
        ChannelLog& c = s.channels[number(l, "a")];
        c.protocol = static_cast<uint32_t>(number(l, "b"));
        // Before the stop each report replaces the one before; after it, a late CHANNEL_HEALTH
        // leaves the counters alone.
        if (event == "CHANNEL_STOPPED" || !c.stopped) c.counters = text(l, "detail");
        c.stopped = c.stopped || event == "CHANNEL_STOPPED";
    }
}

// A Windows FILETIME (100 ns since 1601) as UTC "2026-12-16 04:21:09".
std::string utcText(unsigned long long filetime) {
    using namespace std::chrono;
    // The Unix epoch as a FILETIME. Earlier values, including the 0 of a missing member, must be
    // turned away first because the unsigned subtraction below would wrap.
    constexpr unsigned long long kEpochFiletime = 116444736000000000ull;
    if (filetime < kEpochFiletime) return "?";
    // Ten million 100 ns ticks make a second and the fraction is dropped: 116444736015000000 is
    // 1.5 s after the epoch and prints as 1970-01-01 00:00:01.
    const sys_seconds moment{seconds(static_cast<long long>((filetime - kEpochFiletime) / 10000000ull))};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

void print(const std::string& file, const Summary& s) {
    std::printf("== %s\n", file.c_str());
    if (!s.header.is_null()) {
        const unsigned long long start = number(s.header, "filetime");
        // The header's own stamp went through take() too, so a file holding just the header gives
        // 0.0; a last stamp 25000000 ticks after the start gives 2.5 s.
        const double seconds = s.lastFiletime > start ? (s.lastFiletime - start) / 1e7 : 0.0;
        std::printf("  started %s UTC, %s %.1f s\n", utcText(start).c_str(),
                    s.ended ? "lasted" : "logged so far", seconds);
        std::printf("  process %llu (%llu-bit), provider %s %s\n  host %s\n", number(s.header, "pid"),
                    number(s.header, "pointer_bits"), text(s.header, "qvj2534_version").c_str(),
                    text(s.header, "module").c_str(), text(s.header, "host").c_str());
    } else {
        std::printf("  (no session header: a rotated part or a damaged file)\n");
    }
    for (const auto& d : s.devices) std::printf("  %s\n", d.c_str());
    for (const auto& [id, c] : s.channels)
        std::printf("  channel %llu %s\n", id,
                    c.protocol != 0 ? protocolName(c.protocol) : "(protocol not logged: no report yet)");
    std::printf("  events:");
    for (const auto& [name, count] : s.events) std::printf(" %s=%u", name.c_str(), count);
    std::printf("\n");
    if (!s.errors.empty()) {
        std::printf("  errors (%zu):\n", s.errors.size());
        for (const auto& e : s.errors) std::printf("    %s\n", e.c_str());
    }
    for (const auto& [id, c] : s.channels)
        if (!c.counters.empty())
            std::printf("  channel %llu %s: %s\n", id, c.stopped ? "final counters" : "latest health report",
                        c.counters.c_str());
    if (s.dropped || s.skipped) std::printf("  dropped records %llu, skipped sessions %llu\n", s.dropped, s.skipped);
    if (s.unreadable) std::printf("  %u lines are not JSON\n", s.unreadable);
    std::printf("  %s\n", s.ended ? "session ended" : "session still running or cut short");
}

}  // namespace

int summariseLogs(const std::vector<std::string>& files, bool follow) {
    if (files.empty()) {
        std::fprintf(stderr, "usage: j2534 log FILE... [--follow]\n");
        return 2;
    }
    int result = 0;
    bool lastEnded = false;
    for (const std::string& file : files) {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "j2534: cannot read %s\n", file.c_str());
            result = 1;
            continue;
        }
        Summary s;
        for (std::string line; std::getline(in, line);) {
            // With exceptions turned off, a bad line comes back as a discarded value. Blank lines
            // and a last line cut off in the middle count as unreadable as well.
            const json l = json::parse(line, nullptr, false);
            if (l.is_discarded() || !l.is_object()) ++s.unreadable;
            else take(s, l);
        }
        print(file, s);
        lastEnded = s.ended;
        if (s.header.is_null()) {
            std::fprintf(stderr,
                         "j2534: %s has no session header: a rotated part (.1, .2), a damaged file or not a "
                         "provider log\n",
                         file.c_str());
            result = 1;
        }
    }
    std::fflush(stdout);  // all of it, also into a file, before a follow that Ctrl+C ends
    // One failed file is enough to prevent following, even when the last file itself is good.
    if (!follow || result != 0) return result;
    // With result still 0 no file was skipped, so lastEnded does describe files.back().
    if (lastEnded) {
        std::printf("-- %s: its session has ended, nothing more will be written\n", files.back().c_str());
        return 0;
    }

    std::ifstream in(files.back());
    // The lines already there are in the summary; only what is appended after this point is
    // printed.
    in.seekg(0, std::ios::end);
    std::printf("-- following %s until its session ends (Ctrl+C stops)\n", files.back().c_str());
    std::fflush(stdout);
    // Holds the pieces of a line until its newline has been written.
    for (std::string pending;;) {
        std::string chunk;
        if (std::getline(in, chunk)) {
            pending += chunk;
            // getline succeeds at the end of the file if it got some characters, but the newline
            // is still to come. A line written as {"a": and later 1} is joined in pending and
            // parsed once, whole.
            if (in.eof()) {
                in.clear();  // a line still being written
                continue;
            }
            const json l = json::parse(pending, nullptr, false);
            pending.clear();
            if (!l.is_discarded() && l.is_object()) {
                std::printf("%s\n", oneLine(l).c_str());
                std::fflush(stdout);
                if (text(l, "event") == "SESSION_END") return 0;
            }
        } else {
            // Nothing new: the end-of-file state has to be cleared, or later reads would fail even
            // after the file has grown.
            in.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

}  // namespace qvj::client
