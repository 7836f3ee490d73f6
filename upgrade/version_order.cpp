#include "upgrade/version_order.h"

namespace upgrade {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of one character of a text run; the end of the run weighs 0.
int weight(char c) {
    if (c == '~') return -1;
    if (is_letter(c)) return c;
    return c + 256;
}

// Compares the text runs at the front of a and b, consuming them.
int compare_text(std::string_view& a, std::string_view& b) {
    while ((!a.empty() && !is_digit(a.front())) || (!b.empty() && !is_digit(b.front()))) {
        int wa = a.empty() || is_digit(a.front()) ? 0 : weight(a.front());
        int wb = b.empty() || is_digit(b.front()) ? 0 : weight(b.front());
        if (wa != wb) return wa < wb ? -1 : 1;
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    return 0;
}

// Compares the digit runs at the front of a and b as numbers of any
// length, consuming them.
int compare_number(std::string_view& a, std::string_view& b) {
    auto take = [](std::string_view& s) {
        std::size_t n = 0;
        while (n < s.size() && is_digit(s[n])) ++n;
        std::string_view run = s.substr(0, n);
        s.remove_prefix(n);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        return run;
    };
    std::string_view x = take(a), y = take(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        if (int c = compare_text(a, b)) return c;
        if (int c = compare_number(a, b)) return c;
    }
    return 0;
}

}  // namespace upgrade
