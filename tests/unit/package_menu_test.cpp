// Loading a package directory into the menu's list, and the selection rules.
#include "packages/package_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tests the menu's list in two ways: real package files, built once by the package tool, are
// loaded from a directory, and lists made in memory go through find, toggle, the two bulk
// selections and the export. Results are reduced to names in list order, so an expected list
// checks both the members and their order. The loading tests share one store of built packages,
// and each test copies what it needs into a directory of its own. The in-memory tests need no
// files.
std::vector<std::string> names_of(const PackageMenu& menu) {
    std::vector<std::string> names;
    for (const SelectablePackage* package : menu.items) names.push_back(package->name);
    return names;
}

// The names come in list order, not in the order they were selected, so the expected lists below
// follow the menu's order.
std::vector<std::string> selected_names(const PackageMenu& menu) {
    std::vector<std::string> names;
    for (const SelectablePackage* package : menu.items) {
        if (package->selected) names.push_back(package->name);
    }
    return names;
}

// A package made in memory: name, then the names it depends on.
struct Made {
    std::string name;
    std::vector<std::string> depends;
    bool selected = false;
};

// Keeps order and duplicates, so the indexes used by the tests are positions in the list passed
// in. A dependency may name a package that is not there.
void fill(PackageMenu& menu, const std::vector<Made>& packages) {
    for (const Made& made : packages) {
        auto* package = new SelectablePackage;
        package->name = made.name;
        package->version = "1";
        for (const std::string& dep : made.depends) package->dependencies.push_back({dep});
        package->selected = made.selected;
        menu.items.push_back(package);
    }
}

void write_file(const fs::path& path, const std::string& text) {
    // The stream closes when the function returns, so the text is on disk before the package tool
    // is started on it.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Package files built once with the package tool, copied into each case's
// directory under the file names the case asks for.
class PackageDirectory : public ::testing::Test {
protected:
    static fs::path store;

    // Building starts a process for each package, so it is done once for the suite. All six
    // packages, "system" included, get the same version and depend on "system"; they differ in
    // name, description and the name of their one file.
    static void SetUpTestSuite() {
        store = fs::temp_directory_path() / ("package_menu_test." + std::to_string(getpid()));
        fs::create_directories(store);
        for (const char* name : {"a", "dhcp", "ppp", "system", "z", "base"}) {
            fs::path source = store / (std::string(name) + ".src");
            fs::create_directories(source / "etc");
            write_file(source / "PKGINFO", std::string("name: ") + name +
                                               "\nversion: 2.0\ndescription: The " + name +
                                               " package\ndepends: system\n");
            // BadPackageIsFatal looks for this text in the finished package file and changes one
            // letter of it.
            write_file(source / "etc" / name, "content\n");
            std::string command = std::string(TEST_BINARY_DIR) + "/opk build " + source.string() + " " +
                                  (store / (std::string(name) + ".opk")).string();
            // A failed build stops the setup here with the command shown, instead of appearing
            // later as a copy of a missing file.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }

    static void TearDownTestSuite() { fs::remove_all(store); }

    void SetUp() override {
        // The directory bears the running test's name and lies inside the store, so removing the
        // store at the end takes it along.
        dir = store / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // Copies package file `package` into the case's directory as `file`.
    void put(const std::string& package, const std::string& file) {
        fs::copy_file(store / (package + ".opk"), dir / file);
    }

    // load_directory on path with standard output captured into *output.
    static bool load(PackageMenu& menu, const fs::path& path, std::string* output) {
        ::testing::internal::CaptureStdout();
        bool loaded = menu.load_directory(path.c_str());
        // Pushes out what is still in the stdio buffer before the captured text is collected.
        fflush(stdout);
        *output = ::testing::internal::GetCapturedStdout();
        return loaded;
    }

    fs::path dir;
};

fs::path PackageDirectory::store;

TEST_F(PackageDirectory, DisplayOrderAndFileNames) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // package, file name
        std::vector<std::string> order;
    };
    // The expected orders are those of sorting the other packages by name and then inserting
    // "system" at index 0, "ppp" at 1 and "dhcp" at 2. In the second case a, z becomes system, a,
    // z and then system, a, dhcp, z.
    const Case cases[] = {
        {{{"z", "z.opk"}, {"ppp", "ppp.opk"}, {"a", "a.opk"}, {"system", "system.opk"}, {"dhcp", "dhcp.opk"}},
         {"system", "ppp", "dhcp", "a", "z"}},
        // Without "ppp", "dhcp" still goes to index 2.
        {{{"z", "z.opk"}, {"a", "a.opk"}, {"system", "system.opk"}, {"dhcp", "dhcp.opk"}},
         {"system", "a", "dhcp", "z"}},
        // Fewer items than the table position: to the end.
        {{{"z", "z.opk"}, {"dhcp", "dhcp.opk"}}, {"z", "dhcp"}},
        // Sorted by the package's name, not the file's.
        {{{"z", "1.opk"}, {"a", "2.opk"}}, {"a", "z"}},
        // The suffix is compared exactly; ".opk" alone counts.
        {{{"base", "base.opk"}, {"a", "BASE.OPK"}, {"z", "x.op"}, {"ppp", "readme"}}, {"base"}},
        {{{"a", ".opk"}, {"z", "z.opk.old"}}, {"a"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(number);
        // A numbered directory for each case keeps the files of one case out of the next one's
        // list.
        fs::path case_dir = dir / std::to_string(number++);
        fs::create_directories(case_dir);
        for (const auto& [package, file] : c.files) fs::copy_file(store / (package + ".opk"), case_dir / file);
        PackageMenu menu;
        std::string output;
        EXPECT_TRUE(load(menu, case_dir, &output));
        EXPECT_EQ(output, "");
        EXPECT_EQ(names_of(menu), c.order);
        // Loading leaves everything unselected; a selection comes from a separate call.
        for (const SelectablePackage* package : menu.items) EXPECT_FALSE(package->selected);
    }
}

TEST_F(PackageDirectory, ReadsTheFieldsAndKeepsThePath) {
    put("ppp", "ppp.opk");
    PackageMenu menu;
    std::string output;
    ASSERT_TRUE(load(menu, dir, &output));
    ASSERT_EQ(menu.items.size(), 1u);
    const SelectablePackage* package = menu.items[0];
    EXPECT_EQ(package->path, (dir / "ppp.opk").string());
    EXPECT_EQ(package->description, "The ppp package");
    ASSERT_EQ(package->dependencies.size(), 1u);
    EXPECT_EQ(package->dependencies[0].name, "system");
    EXPECT_EQ(menu.cursor, 0u);
}

TEST_F(PackageDirectory, NoPackagesFound) {
    write_file(dir / "readme", "not a package\n");
    write_file(dir / "x.op", "not a package\n");
    // A directory without a matching file and one that does not exist give the same message and
    // the same result.
    for (const fs::path& path : {dir, dir / "missing"}) {
        SCOPED_TRACE(path);
        PackageMenu menu;
        std::string output;
        EXPECT_FALSE(load(menu, path, &output));
        EXPECT_EQ(output, "FATAL ERROR: No packages found\n");
        EXPECT_TRUE(menu.items.empty());
    }
}

TEST_F(PackageDirectory, BadPackageIsFatal) {
    put("system", "system.opk");
    // A copy with one byte of its contents changed fails the digest.
    fs::path damaged = dir / "damaged.opk";
    fs::copy_file(store / "a.opk", damaged);
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // The extra brackets round the first iterator keep this from being read as a function
        // declaration.
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t at = bytes.find("content\n");
        ASSERT_NE(at, std::string::npos);
        // A file stream needs a seek between reading and writing. The iterators read from the
        // buffer directly and set no end-of-file state on the stream, so the seek still works.
        file.seekp(static_cast<std::streamoff>(at));
        // One letter is replaced by one letter, so the length and layout of the file stay as they
        // were and only the digest can give the change away.
        file.put('C');
    }
    PackageMenu menu;
    std::string output;
    EXPECT_FALSE(load(menu, dir, &output));
    // The bad package stays in the list, last: nothing after it is read.
    ASSERT_FALSE(menu.items.empty());
    EXPECT_EQ(output, "FATAL ERROR: Bad package " + menu.items.back()->getFullName() + "\n");
    // The package inside is called "a", so the message has to identify the file, not just the
    // package.
    EXPECT_NE(output.find("damaged"), std::string::npos) << output;
}

TEST(PackageMenuFind, FirstExactMatchOrMinusOne) {
    PackageMenu menu;
    // "ppp" is there twice, at 1 and 3, and the first must win. "pp" and "pppp" are near misses on
    // either side, which a comparison by prefix would confuse.
    fill(menu, {{"system", {}}, {"ppp", {}}, {"pp", {}}, {"ppp", {}}});
    EXPECT_EQ(menu.find("ppp"), 1);
    EXPECT_EQ(menu.find("pp"), 2);
    EXPECT_EQ(menu.find("system"), 0);
    EXPECT_EQ(menu.find("p"), -1);
    EXPECT_EQ(menu.find("pppp"), -1);
    EXPECT_EQ(menu.find(""), -1);
}

TEST(PackageMenuSelection, AllAndMinimum) {
    PackageMenu menu;
    // "systemd" shows that the minimum goes by the whole name. "ppp" and "z" start selected and
    // must lose their marks, "ppp" even though "system" depends on it.
    fill(menu, {{"ppp", {}, true}, {"system", {"ppp"}}, {"systemd", {}}, {"z", {}, true}});
    menu.select_minimum();
    // The dependencies of "system" are not followed.
    EXPECT_EQ(selected_names(menu), std::vector<std::string>{"system"});
    menu.select_all();
    EXPECT_EQ(selected_names(menu), names_of(menu));
}

TEST(PackageMenuSelection, Toggle) {
    struct Case {
        const char* what;
        std::vector<Made> packages;
        uint32_t index;
        std::vector<std::string> selected;
    };
    // In the second case, selecting "a" brings in "b" and through it "e", while "f" is not in the
    // list and "c" is needed by none of them. Passing over dependencies already selected is also
    // what lets the cycle and the self-dependency come to an end.
    const Case cases[] = {
        {"selected system stays",
         {{"system", {}, true}, {"a", {"system"}, true}},
         0,
         {"system", "a"}},
        {"dependencies recursively, missing ones passed over",
         {{"system", {}}, {"a", {"b", "f"}}, {"b", {"e"}}, {"c", {}}, {"e", {}}},
         1,
         {"a", "b", "e"}},
        {"cycle", {{"a", {"b"}}, {"b", {"a"}}, {"c", {}}}, 0, {"a", "b"}},
        {"self-dependency", {{"a", {"a"}}, {"b", {}}}, 0, {"a"}},
        {"selected dependencies are not visited again",
         {{"a", {"b"}}, {"b", {"c"}, true}, {"c", {}}},
         0,
         {"a", "b"}},
        {"deselects the dependants in one pass, system included; keeps what it needs",
         {{"system", {"b"}, true},
          {"b", {"c"}, true},
          {"c", {}, true},
          {"d", {"b"}, true},
          {"x", {"d"}, true},
          {"y", {}, true}},
         1,
         {"c", "x", "y"}},
        {"deselecting an item nobody needs",
         {{"system", {}, true}, {"a", {}, true}},
         1,
         {"system"}},
        {"index past the end changes nothing", {{"a", {}}}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageMenu menu;
        fill(menu, c.packages);
        // In the long case, switching "b" off takes "system" and "d" with it, since both name it
        // directly. "x" depends only on "d" and stays, as the dependants are not followed further,
        // and "c" stays because it is what "b" itself needed.
        menu.toggle(c.index);
        EXPECT_EQ(selected_names(menu), c.selected);
    }
}

TEST(PackageMenuSelection, ExportInInstallationOrder) {
    PackageMenu menu;
    // "a" stands before the "b" it depends on, so a plain copy in list order would be wrong: "b"
    // has to move ahead of it. "c" is unselected and must not appear.
    fill(menu, {{"system", {}, true}, {"a", {"b"}, true}, {"c", {}, false}, {"b", {}, true}});
    // The null entry must be gone afterwards, which shows that the export replaces the list's
    // contents instead of adding to them.
    std::list<PackageFile*> out = {nullptr};
    menu.export_selection(out);
    std::vector<std::string> names;
    for (PackageFile* package : out) {
        ASSERT_NE(package, nullptr);
        names.push_back(package->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"system", "b", "a"}));
    // Borrowed pointers to the menu's own packages.
    EXPECT_EQ(out.front(), menu.items[0]);
}

TEST(PackageMenuSelection, MinimumWithoutSystemExportsNothing) {
    PackageMenu menu;
    fill(menu, {{"a", {}, true}, {"b", {}, true}});
    // With no package called "system" in the list, the call still clears the marks of "a" and "b"
    // and sets none.
    menu.select_minimum();
    EXPECT_TRUE(selected_names(menu).empty());
    // Starts with one entry, so that an export of nothing has to empty the list and cannot pass by
    // leaving it alone.
    std::list<PackageFile*> out = {menu.items[0]};
    menu.export_selection(out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
