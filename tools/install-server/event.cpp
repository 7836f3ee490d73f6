/*
 * Turns an event record into text in two forms: the words of a log line, and one JSON object on
 * one line that carries those same words in its "text" field. The JSON form is built on the other
 * functions here, so a change to the wording of a log line also changes the JSON. Nothing is kept
 * between calls; each result depends on the arguments alone.
 */
#include "event.h"

#include <cstdio>

#include "base/visible_text.h"

namespace {

// The text as the log line shows it (valid UTF-8, no control character),
// quoted for JSON: a reader that prints the value prints that line's text.
std::string json_string(const std::string& text) {
    // Bytes can be tested one by one because every byte of a multi-byte UTF-8 character is 0x80 or
    // above, so none of them can look like a quote or a backslash. With control characters already
    // gone, these two are all that JSON still needs escaped: a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : base::visible_text(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
const char* event_name(EventKind kind) {
    switch (kind) {
    case EventKind::discovered: return "discovered";
    case EventKind::offered: return "offered";
    case EventKind::acknowledged: return "acknowledged";
    case EventKind::started: return "started";
    case EventKind::file_started: return "file_started";
    case EventKind::file_done: return "file_done";
    case EventKind::file_failed: return "file_failed";
    case EventKind::file_changed: return "file_changed";
    case EventKind::list_over: return "list_over";
    case EventKind::retransmission: return "retransmission";
    case EventKind::silent: return "silent";
    case EventKind::unknown_client: return "unknown_client";
    case EventKind::turned_away: return "turned_away";
    case EventKind::not_answered: return "not_answered";
    case EventKind::terminated: return "terminated";
    case EventKind::expired: return "expired";
    }
    return "unknown";
}

std::string address_text(const HardwareAddress& a) {
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// The kind decides which fields are read, so whoever fills the record must set those. File and
// detail go in as they are; making them printable is left to the user of the text.
std::string event_text(const Event& e) {
    char text[160];
    switch (e.kind) {
    case EventKind::discovered: return "discovered, " + e.detail;
    case EventKind::offered: return "offered " + e.detail;
    case EventKind::acknowledged: return "offer acknowledged";
    case EventKind::started: return "transfer started";
    case EventKind::file_started:
        return "file started " + e.file + " (" + std::to_string(e.bytes) + " bytes)";
    case EventKind::file_done:
        // Only the numbers pass through the fixed buffer, so a long file name is not cut. A time
        // of zero shows a rate of 0.00 instead of dividing by zero; 50000000 bytes in 4 s give
        // 12.50 MB/s.
        snprintf(text, sizeof text, " %llu bytes in %.3f s (%.2f MB/s)", static_cast<unsigned long long>(e.bytes),
                 e.seconds, e.seconds > 0 ? double(e.bytes) / e.seconds / 1e6 : 0.0);
        return "file done " + e.file + text;
    case EventKind::file_failed:
        return "file failed " + e.file + " after " + std::to_string(e.bytes) + " bytes: " + e.detail +
               "; no more answers";
    case EventKind::file_changed:
        return "file changed under the server: " + e.file + " after " + std::to_string(e.bytes) + " bytes: " +
               e.detail + "; not served further, no more answers";
    case EventKind::list_over: return "file list over";
    case EventKind::retransmission: return "retransmission: " + e.detail;
    case EventKind::silent:
        // The detail shares the fixed buffer here, so snprintf cuts a very long one.
        snprintf(text, sizeof text, "silent for %.0f s (%s)", e.seconds, e.detail.c_str());
        return text;
    case EventKind::unknown_client: return "unknown client: " + e.detail;
    case EventKind::turned_away: return "turned away: " + e.detail;
    case EventKind::not_answered: return "not answered: " + e.detail;
    case EventKind::terminated: return "terminated";
    case EventKind::expired:
        snprintf(text, sizeof text, "conversation ended after %.0f s of silence (%s)", e.seconds, e.detail.c_str());
        return text;
    }
    return "?";
}

std::string event_json(const Event& e, double time) {
    char head[96];
    snprintf(head, sizeof head, "{\"time\":%.3f,\"router\":", time);
    std::string out = head;
    out += json_string(address_text(e.router)) + ",\"event\":\"" + event_name(e.kind) + "\"";
    // The file key is left out when there is no file, while bytes and seconds are written even
    // when zero.
    if (!e.file.empty()) out += ",\"file\":" + json_string(e.file);
    out += ",\"bytes\":" + std::to_string(e.bytes);
    char seconds[48];
    snprintf(seconds, sizeof seconds, ",\"seconds\":%.3f", e.seconds);
    out += seconds;
    out += ",\"text\":" + json_string(event_text(e)) + "}";
    return out;
}
