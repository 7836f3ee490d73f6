// What the operator sees: a line per event with its time and router, the
// same events as JSON lines in an events file, and on a terminal a live
// table of the routers instead of the scrolling lines.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "event.h"
#include "request_handler.h"

class Report {
public:
    // live: draw the table on standard output (a terminal); events: the
    // events file or null (not owned).
    Report(bool live, FILE* events) : live_(live), events_(events) {}

    // One event: its line (or, live, into the table's recent lines) and
    // its JSON line.
    void event(const Event& event);
    // A line of the server itself (start, refusals, reloads, the summary).
    void server_line(const std::string& text);
    // Redraws the table from the handlers' conversations; at most four
    // times a second unless forced.
    void draw(const std::vector<const RequestHandler*>& handlers, double now, bool force = false);
    // Whether draw would redraw now.
    bool due(double now) const { return live_ && (drawn_at_ < 0 || now - drawn_at_ >= 0.25); }

private:
    struct Rate {
        double time = 0;
        uint64_t bytes = 0;
        double per_second = 0;
    };
    void put(const std::string& line);

    bool live_;
    FILE* events_;
    std::deque<std::string> recent_;
    std::map<HardwareAddress, Rate> rates_;
    double drawn_at_ = -1;
};

// Wall-clock time as "2026-12-18 18:51:05.123".
std::string time_text(double epoch_seconds);
// Seconds since the epoch.
double wall_seconds();
// Seconds on a steady clock.
double monotonic_seconds();
