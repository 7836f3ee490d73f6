// A plan file's text: a refusal names the plan and its line; an accepted
// plan names files by their last path component, relative paths taken from
// the plan's directory, a package unless the name is a configuration
// file's, each release's driver package once; written out again and read
// back it is the same plan.
#include <set>
#include <string>

#include "check.h"
#include "fuzz/fuzz_support.h"
#include "plan.h"

namespace {

void check_file(ServedFile const& file) {
    FUZZ_CHECK(!file.path.empty() && !file.name.empty());
    FUZZ_CHECK(file.name.find('/') == std::string::npos);
    FUZZ_CHECK(file.path.size() >= file.name.size() &&
               file.path.compare(file.path.size() - file.name.size(), file.name.size(), file.name) == 0);
    FUZZ_CHECK(file.path[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Plan plan;
    std::string error;
    if (!parse_plan(text, "/plans", "P", &plan, &error)) {
        FUZZ_CHECK(error.rfind("P:", 0) == 0);
        std::size_t colon = error.find(':', 2);
        FUZZ_CHECK(colon != std::string::npos && colon > 2);
        for (std::size_t i = 2; i < colon; ++i) FUZZ_CHECK(error[i] >= '0' && error[i] <= '9');
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(plan.source == "P");
    std::set<std::string> releases;
    std::string again = plan.keep ? "keep yes\n" : "";
    for (DriverChoice const& choice : plan.drivers) {
        FUZZ_CHECK(releases.insert(choice.release).second);
        FUZZ_CHECK(choice.file.package);
        check_file(choice.file);
        again += "drivers " + choice.release + " " + choice.file.path + "\n";
    }
    for (ServedFile const& file : plan.files) {
        check_file(file);
        FUZZ_CHECK(file.package == !is_configuration_name(file.name));
        again += "file " + file.path + "\n";
    }
    Plan reread;
    FUZZ_CHECK(parse_plan(again, "/elsewhere", "Q", &reread, &error));
    FUZZ_CHECK(reread.keep == plan.keep);
    FUZZ_CHECK(reread.drivers.size() == plan.drivers.size() && reread.files.size() == plan.files.size());
    for (std::size_t i = 0; i < plan.drivers.size(); ++i) {
        FUZZ_CHECK(reread.drivers[i].release == plan.drivers[i].release);
        FUZZ_CHECK(reread.drivers[i].file.path == plan.drivers[i].file.path);
    }
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        FUZZ_CHECK(reread.files[i].path == plan.files[i].path && reread.files[i].name == plan.files[i].name);
        FUZZ_CHECK(reread.files[i].package == plan.files[i].package);
    }
    return 0;
}
