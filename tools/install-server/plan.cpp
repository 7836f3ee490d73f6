#include "plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/fd.h"
#include "base/sys.h"
#include "check.h"

namespace {

// Splits off the first blank-separated word of text; the rest, its leading
// and trailing blanks removed, stays in text.
std::string first_word(std::string* text) {
    // "drivers 6.1 my pkg.bin \r" returns "drivers" and leaves "6.1 my pkg.bin"; a second call
    // returns "6.1" and leaves "my pkg.bin". Blanks inside the rest are kept, so a path may
    // contain them. The trailing carriage return goes too, for plans written with CRLF line ends.
    size_t start = text->find_first_not_of(" \t");
    if (start == std::string::npos) {
        text->clear();
        return {};
    }
    size_t end = text->find_first_of(" \t", start);
    std::string word = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t rest = end == std::string::npos ? std::string::npos : text->find_first_not_of(" \t", end);
    *text = rest == std::string::npos ? std::string() : text->substr(rest);
    size_t last = text->find_last_not_of(" \t\r");
    text->resize(last == std::string::npos ? 0 : last + 1);
    return word;
}

// With directory "/srv/plans", "pkgs/a.bin" gets the path "/srv/plans/pkgs/a.bin" and the name
// "a.bin". An empty directory leaves a relative path as it is, to be taken from the working
// directory. Size, digest and identity stay zero here.
ServedFile served_file(const std::string& directory, const std::string& path) {
    ServedFile file;
    file.path = path[0] == '/' || directory.empty() ? path : directory + "/" + path;
    size_t slash = path.rfind('/');
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    file.package = !is_configuration_name(file.name);
    return file;
}

std::string lower_name(std::string name) {
    // tolower is undefined for negative values other than EOF, hence the cast of a possibly signed
    // char.
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    return name;
}

// The text of the plan file at path: false with "PATH: why" when it is not
// a regular file or cannot be read.
bool read_plan_file(const std::string& path, std::string* text, std::string* error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type test below
    // then turns it away. That test uses the open descriptor, so it judges the same file that is
    // read.
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        *error = path + ": cannot be read: " + strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = base::read_retry(fd.get(), buffer, sizeof buffer)) > 0) text->append(buffer, size_t(n));
    if (n < 0) {
        *error = path + ": cannot be read: " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// An exact release wins wherever it stands, even after a "*" line, because the loop runs on after
// noting the "*" entry. The pointer leads into this plan's own vector and lives no longer than the
// plan.
const ServedFile* Plan::drivers_for(const std::string& release) const {
    const ServedFile* any = nullptr;
    for (const DriverChoice& choice : drivers) {
        if (choice.release == release) return &choice.file;
        if (choice.release == "*" && !any) any = &choice.file;
    }
    return any;
}

// Driver packages are not counted, and the sum is 0 until the sizes have been filled in.
uint64_t Plan::total_bytes() const {
    uint64_t total = 0;
    for (const ServedFile& file : files) total += file.size;
    return total;
}

// Stops at the first bad line and leaves in plan what the earlier lines added, so a caller must
// drop the plan on false. A text without directives parses as an empty plan.
bool parse_plan(const std::string& text, const std::string& directory, const std::string& label, Plan* plan,
                std::string* error) {
    plan->source = label;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // plan->keep starts as false, so it cannot tell "keep no" from no keep line at all.
    bool keep_seen = false;
    // Captures number by reference, so a message carries the line being read, counted from 1 with
    // blank lines and comments included.
    auto bad = [&](const std::string& what) {
        *error = label + ":" + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // A '#' starts a comment anywhere in the line, also inside a path: "file a#b" names the
        // file "a".
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::string rest = line;
        std::string directive = first_word(&rest);
        if (directive.empty()) continue;
        if (directive == "keep") {
            std::string value = first_word(&rest);
            if ((value != "yes" && value != "no") || !rest.empty()) return bad("keep takes yes or no");
            if (keep_seen) return bad("keep given twice");
            keep_seen = true;
            plan->keep = value == "yes";
        } else if (directive == "drivers") {
            std::string release = first_word(&rest);
            if (release.empty() || rest.empty()) return bad("drivers takes a kernel release (or *) and a file");
            // drivers_for returns the first exact match, so a second entry for the same release
            // would be silently ignored.
            for (const DriverChoice& choice : plan->drivers)
                if (choice.release == release) return bad("drivers for " + release + " given twice");
            // A trailing slash would leave served_file with an empty name to announce.
            if (rest.back() == '/') return bad("drivers takes a file, not the directory " + rest);
            plan->drivers.push_back({release, served_file(directory, rest)});
            // A driver file counts as a package whatever its name; served_file decides by the name
            // alone.
            plan->drivers.back().file.package = true;
        } else if (directive == "file") {
            if (rest.empty()) return bad("file takes a path");
            if (rest.back() == '/') return bad("file takes a file, not the directory " + rest);
            plan->files.push_back(served_file(directory, rest));
        } else {
            return bad("unknown directive " + directive);
        }
    }
    return true;
}

Plan command_line_plan(const std::string& drivers, const std::vector<std::string>& files, bool keep) {
    Plan plan;
    plan.source = "command line";
    plan.keep = keep;
    // The "*" entry answers every kernel release, as the command line names a single driver
    // package.
    plan.drivers.push_back({"*", served_file("", drivers)});
    plan.drivers.back().file.package = true;
    for (const std::string& path : files) plan.files.push_back(served_file("", path));
    return plan;
}

// The length is six digit pairs with five dashes, 17 characters, plus ".plan". Pair i starts at i
// * 3: for i = 1 the characters '5' and '4' give 5 * 16 + 4 = 84, and a dash must follow at index
// 5. On false, router may be partly written.
bool plan_file_router(const std::string& name, HardwareAddress* router, bool* lower_case) {
    if (name.size() != 17 + 5 || name.compare(17, 5, ".plan") != 0) return false;
    *lower_case = true;
    for (int i = 0; i < NET_ADDRESS_SIZE; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = name[size_t(i * 3 + k)];
            if (c >= '0' && c <= '9') value = value * 16 + unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') value = value * 16 + unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') {
                value = value * 16 + unsigned(c - 'A' + 10);
                *lower_case = false;
            } else return false;
        }
        if (i < 5 && name[size_t(i * 3 + 2)] != '-') return false;
        (*router)[size_t(i)] = uint8_t(value);
    }
    return true;
}

// The order decides: a router's own plan, then its refusal, then the default. Looking for the
// default before the refusal would hand a router files its own plan did not ask for. why is
// written just when null is returned.
std::shared_ptr<const Plan> PlanSet::plan_for(const HardwareAddress& router, std::string* why) const {
    auto own = routers.find(router);
    if (own != routers.end()) return own->second;
    auto refusal = refused.find(router);
    if (refusal != refused.end()) {
        *why = "its plan was refused: " + refusal->second;
        return nullptr;
    }
    if (fallback) return fallback;
    *why = fallback_refused ? "no plan of its own, and default.plan was refused" : "no plan of its own and no default.plan";
    return nullptr;
}

bool load_plan_directory(const std::string& directory, const RequiredSigners* signers, PlanSet* plans,
                         std::vector<std::string>* errors, SealedCopies* copies) {
    DIR* listing = opendir(directory.c_str());
    if (!listing) {
        errors->push_back("cannot read plan directory " + directory + ": " + strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".plan") == 0) names.push_back(name);
    }
    closedir(listing);
    *plans = PlanSet();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        HardwareAddress router{};
        bool fallback = name == "default.plan", lower_case = true;
        std::string label = directory + "/" + name;
        if (!fallback && !plan_file_router(name, &router, &lower_case)) {
            if (strcasecmp(name.c_str(), "default.plan") == 0) {
                errors->push_back("plan refused: " + label + ": not read: the default plan is default.plan");
                plans->fallback_refused = true;
            } else {
                errors->push_back(label + ": not a router's plan (52-54-00-12-34-56.plan) nor default.plan");
            }
            continue;
        }
        Plan plan;
        std::string error, text;
        bool good = lower_case;
        if (!good) error = label + ": not read: a router's plan is named in lower case (" + lower_name(name) + ")";
        if (good) good = read_plan_file(label, &text, &error);
        if (good) good = parse_plan(text, directory, label, &plan, &error);
        if (good) good = check_plan(&plan, signers, &error, copies);
        if (!good) {
            errors->push_back("plan refused: " + error);
            if (fallback) plans->fallback_refused = true;
            else plans->refused[router] = error;
            continue;
        }
        auto held = std::make_shared<const Plan>(std::move(plan));
        if (fallback) plans->fallback = held;
        else plans->routers[router] = held;
    }
    // A router with a refused plan gets nothing, even beside a good one in
    // other letters.
    for (const auto& refusal : plans->refused) plans->routers.erase(refusal.first);
    return true;
}
