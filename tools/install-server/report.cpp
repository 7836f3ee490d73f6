/*
 * Turns events and server messages into timestamped lines, and the state of all conversations into
 * a redrawn terminal table. Both kinds of line go through put, which prints them at once or, in
 * live mode, keeps them in a short queue that draw later shows under the table. Events are also
 * written as JSON when there is an events file. Transfer speeds are worked out here, from byte
 * counts remembered between draws.
 */
#include "report.h"

#include <time.h>

#include "base/visible_text.h"

namespace {

constexpr size_t kRecentLines = 12;
constexpr int kBarWidth = 20;

// At most limit bytes of text, never ending inside a UTF-8 character.
std::string cut(const std::string& text, size_t limit) {
    // A text that fits returns here, so text[limit] below is a real byte, the first one dropped.
    // While it is a UTF-8 continuation byte the cut moves back: "aé" (3 bytes) cut at 2 gives "a".
    if (text.size() <= limit) return text;
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xc0) == 0x80) --limit;
    return text.substr(0, limit);
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", double(bytes) / 1e6);
    return text;
}

}  // namespace

double wall_seconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string time_text(double epoch_seconds) {
    time_t whole = time_t(epoch_seconds);
    // Truncated, not rounded, so the milliseconds stay within 999 and need no carry into the
    // second: .9996 gives 999.
    int millis = int((epoch_seconds - double(whole)) * 1000);
    tm parts;
    localtime_r(&whole, &parts);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

void Report::put(const std::string& raw) {
    // Names and labels come from routers and plans: nothing in them may
    // act on the operator's terminal.
    std::string line = base::visible_text(raw);
    if (live_) {
        recent_.push_back(line);
        if (recent_.size() > kRecentLines) recent_.pop_front();
        return;
    }
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void Report::event(const Event& e) {
    double now = wall_seconds();
    std::string who = net_address_is_zero(e.router.data()) ? std::string("server           ") : address_text(e.router);
    put(time_text(now) + " " + who + " " + event_text(e));
    if (events_) {
        fputs(event_json(e, now).c_str(), events_);
        fputc('\n', events_);
        fflush(events_);
    }
}

void Report::server_line(const std::string& text) {
    put(time_text(wall_seconds()) + " server            " + text);
}

void Report::draw(const std::vector<const RequestHandler*>& handlers, double now, bool force) {
    if (!live_ || (!force && !due(now))) return;
    drawn_at_ = now;
    std::map<HardwareAddress, const Conversation*> conversations;
    long terminated = 0;
    for (const RequestHandler* handler : handlers) {
        terminated += handler->terminated();
        // A router found in more than one handler gets one row, from the last of them in the list.
        for (const auto& [router, conversation] : handler->conversations()) conversations[router] = conversation.get();
    }
    std::string screen = "\x1b[H\x1b[2J";
    char line[256];
    snprintf(line, sizeof line, "install-server  %s  %zu routers, %ld terminated\n\n", time_text(wall_seconds()).c_str(),
             conversations.size(), terminated);
    screen += line;
    snprintf(line, sizeof line, "%-17s  %-14s  %-24s  %-21s  %15s  %7s  %6s\n", "router", "phase", "file",
             "progress", "MB done", "MB/s", "left");
    screen += line;
    for (const auto& [router, conversation] : conversations) {
        uint64_t done = conversation->bytes_done(), total = conversation->bytes_total();
        Rate& rate = rates_[router];
        // Draws can come every quarter second, but a speed sample needs at least half a second
        // between byte counts. Time 0 marks a router not sampled yet: its first draw only stores
        // the starting point.
        if (rate.time > 0 && now - rate.time >= 0.5) {
            // A count below the remembered one, as after a new conversation, is taken as no
            // progress; the plain unsigned difference would wrap to a huge speed.
            double fresh = double(done - (done >= rate.bytes ? rate.bytes : done)) / (now - rate.time);
            // Half old, half new: 10 MB/s followed by a sample of 20 MB/s shows 15.
            rate.per_second = rate.per_second > 0 ? 0.5 * rate.per_second + 0.5 * fresh : fresh;
            rate.time = now;
            rate.bytes = done;
        } else if (rate.time == 0) {
            rate.time = now;
            rate.bytes = done;
        }
        int filled = total > 0 ? int(double(done) / double(total) * kBarWidth) : 0;
        std::string bar = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "]";
        std::string left = "-";
        if (rate.per_second > 0 && total > done) {
            // 300 MB left at 4 MB/s is 75 seconds, shown as 1:15.
            int seconds = int(double(total - done) / rate.per_second);
            snprintf(line, sizeof line, "%d:%02d", seconds / 60, seconds % 60);
            left = line;
        }
        // The cut comes last, so that the text as shown fits the column's 24 bytes.
        std::string file = cut(base::visible_text(conversation->current_file()), 24);
        snprintf(line, sizeof line, "%-17s  %-14s  %-24s  %-21s  %15s  %7.2f  %6s\n", address_text(router).c_str(),
                 conversation->status_text(), file.c_str(), bar.c_str(),
                 (megabytes(done) + "/" + megabytes(total)).c_str(), rate.per_second / 1e6, left.c_str());
        screen += line;
    }
    // Speeds of routers without a conversation are dropped, so one that comes back starts from a
    // new sample.
    for (auto it = rates_.begin(); it != rates_.end();)
        it = conversations.count(it->first) ? std::next(it) : rates_.erase(it);
    screen += "\n";
    for (const std::string& recent : recent_) screen += cut(recent, 160) + "\n";
    fputs(screen.c_str(), stdout);
    fflush(stdout);
}
