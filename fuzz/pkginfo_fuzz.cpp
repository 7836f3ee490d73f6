// PKGINFO text: an accepted text has a valid name, a version without
// blanks, dependencies that are valid names, and says the same when it is
// written out again in canonical form and read back.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "libinstall/package_info.h"
#include "libinstall/package_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    PackageInfo info;
    std::string why;
    if (!libinstall::parse_package_info(text, info, why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(libinstall::valid_package_name(info.name));
    FUZZ_CHECK(!info.version.empty());
    FUZZ_CHECK(info.version.find_first_of(" \t\n") == std::string::npos);
    FUZZ_CHECK(info.description.find('\n') == std::string::npos);
    std::string canonical = "name: " + info.name + "\nversion: " + info.version + "\n";
    if (!info.description.empty()) canonical += "description: " + info.description + "\n";
    std::string depends;
    for (PackageDep const& dep : info.dependencies) {
        FUZZ_CHECK(libinstall::valid_package_name(dep.name));
        depends += " " + dep.name;
    }
    if (!depends.empty()) canonical += "depends:" + depends + "\n";
    PackageInfo again;
    FUZZ_CHECK(libinstall::parse_package_info(canonical, again, why));
    FUZZ_CHECK(again.name == info.name && again.version == info.version);
    FUZZ_CHECK(again.description == info.description);
    FUZZ_CHECK(again.dependencies.size() == info.dependencies.size());
    for (std::size_t i = 0; i < info.dependencies.size(); ++i) {
        FUZZ_CHECK(again.dependencies[i].name == info.dependencies[i].name);
    }
    return 0;
}
