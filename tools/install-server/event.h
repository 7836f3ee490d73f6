// What happened in the server's conversations: one record per event, for
// the log lines, the events file and the live view.
#pragma once

#include <cstdint>
#include <string>

#include "plan.h"

enum class EventKind {
    discovered,      // a broadcast request from a router with a plan
    offered,         // the offer went out
    acknowledged,    // "YACK"
    started,         // "STRT"
    file_started,    // a header went out
    file_done,       // the empty chunk went out
    file_failed,     // a file could not be served: the conversation ends
    file_changed,    // a file is no longer what was checked: the conversation ends
    list_over,       // the end of the list went out
    retransmission,  // a repeated request got its reply again
    silent,          // no request for a while in a phase that expects one
    unknown_client,  // a request from a router without a conversation
    turned_away,     // no room for one more conversation
    not_answered,    // no plan (or no driver package) for that router
    terminated,      // "WTRM" answered with "TERM"
    expired,         // a conversation removed after its silence
};

struct Event {
    explicit Event(EventKind what) : kind(what) {}

    EventKind kind;
    HardwareAddress router{};  // all zero for the server's own lines
    std::string file;
    uint64_t bytes = 0;        // file size, bytes sent or a count
    double seconds = 0;
    std::string detail;
};

// The name of the kind in the events file ("file_done").
const char* event_name(EventKind kind);
// The text of the log line after its time and address.
std::string event_text(const Event& event);
// The address as the client shows it ("52:54:00:12:34:56").
std::string address_text(const HardwareAddress& address);
// One JSON object on one line, stamped with time (seconds since the epoch).
std::string event_json(const Event& event, double time);
