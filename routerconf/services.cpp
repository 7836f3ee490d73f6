/*
 * Finds the start scripts of a services directory and runs them, to restart services or to check a
 * value. scripts_in does the listing for both lookups, so a script that is not executable or not
 * named "NN-NAME" does not exist for either. The key table links a key to its services;
 * router_check asks the first of them, while services_to_restart takes them all.
 */
#include "routerconf/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "base/fd.h"
#include "base/run_program.h"
#include "base/sys.h"
#include "routerconf/key_table.h"

namespace routerconf {

namespace {

// The executable "NN-NAME" scripts of dir, sorted.
std::vector<std::string> scripts_in(std::string const& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        // More than three characters, so that "NN-" with no service after it is passed over.
        if (name.size() > 3 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
            name[2] == '-' && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
            names.push_back(name);
        }
    }
    // readdir gives no useful order. With two digits in front, sorting as text is sorting by
    // number: "05-a" comes before "10-b".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string service_script(std::string const& dir, std::string const& service) {
    for (std::string const& name : scripts_in(dir)) {
        // If two scripts carry the same service name, the one with the lower number wins.
        if (name.substr(3) == service) return dir + "/" + name;
    }
    return {};
}

std::vector<std::string> services_to_restart(std::string const& dir, Change const& change) {
    // A set, so that a service named by several changed keys is restarted once. A key the table
    // does not know adds nothing.
    std::set<std::string_view> wanted;
    for (auto const& [key, value] : change) {
        if (KeySpec const* spec = find_key(key)) wanted.insert(spec->services.begin(), spec->services.end());
    }
    std::vector<std::string> scripts;
    for (std::string const& name : scripts_in(dir)) {
        if (wanted.count(std::string_view(name).substr(3))) scripts.push_back(dir + "/" + name);
    }
    return scripts;
}

std::vector<std::string> restart(std::vector<std::string> const& scripts) {
    std::vector<std::string> failed;
    for (std::string const& script : scripts) {
        int status = base::run_program({script, "restart"}, -1);
        // A script that could not be run, was killed by a signal or exited non-zero counts as
        // failed; the ones after it are still run.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.push_back(script);
    }
    return failed;
}

RouterCheck router_check(std::string const& services, std::string const& key, std::string const& value,
                         std::string& rule) {
    KeySpec const* spec = find_key(key);
    if (!spec || !spec->router_check || spec->services.empty()) return RouterCheck::skipped;
    std::string script = service_script(services, std::string(spec->services.front()));
    if (script.empty()) return RouterCheck::skipped;
    char const* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/router-config.XXXXXX";
    // mkostemp fills in the XXXXXX inside path itself, so path afterwards names the real file for
    // the script and for unlink.
    base::Fd file(::mkostemp(path.data(), O_CLOEXEC));
    if (!file.valid()) {
        rule = "cannot make a file for the check: " + std::string(std::strerror(errno));
        return RouterCheck::refused;
    }
    // The line end gives the script the value in the form a text key has in the store.
    std::string text = value + "\n";
    bool written = base::write_all(file.get(), text.data(), text.size());
    file.reset();
    FILE* errors = std::tmpfile();
    // A check that cannot be carried out leaves status at -1 and ends as refused, not as skipped:
    // the value is then not stored unchecked.
    int status = written && errors ? base::run_program({script, "check", path}, fileno(errors)) : -1;
    (void)::unlink(path.c_str());
    std::string said;
    if (errors) {
        // The script's output moved the file position to the end. At most eight buffers of 512
        // bytes are read back, 4096 in all, so a talkative script cannot swell the message.
        std::rewind(errors);
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, errors)) > 0 && said.size() < 4096) said.append(buffer, n);
        std::fclose(errors);
    }
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return RouterCheck::good;
    // One line for the refusal: the script's lines joined.
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // "bad a\nbad b\n" has lost its last line end by now and becomes "bad a;bad b". The cast keeps
    // bytes from 0x80 up, as in UTF-8 text, from counting as negative and turning into spaces.
    for (char& c : said) {
        if (c == '\n') c = ';';
        else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    rule = "refused by " + script + " check" + (said.empty() ? std::string() : ": " + said);
    return RouterCheck::refused;
}

}  // namespace routerconf
