/*
 * Checks how a package list is put in dependency order and how one package is found to require
 * another by name. Short text specs become PackageInfo values in a vector, sortPackages rearranges
 * a list of pointers into that vector, and the resulting names are joined into one string for
 * comparison. The vector must outlive the list and must not grow while those pointers are in use.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libinstall/repo.h"

namespace {

// "a:b c" is package a depending on b and c.
std::vector<PackageInfo> packages_of(std::vector<std::string> const& specs) {
    std::vector<PackageInfo> packages;
    for (std::string const& spec : specs) {
        PackageInfo info;
        std::size_t colon = spec.find(':');
        // Without a colon, find gives npos and substr(0, npos) takes the whole spec, so "base" is
        // a package with no dependencies.
        info.name = spec.substr(0, colon);
        info.version = "1";
        if (colon != std::string::npos) {
            std::istringstream deps(spec.substr(colon + 1));
            // Extraction splits on white space, so "top:left right" yields the dependencies left
            // and right, in that order.
            for (std::string dep; deps >> dep;) info.dependencies.push_back(PackageDep{dep});
        }
        packages.push_back(info);
    }
    return packages;
}

std::string names(std::list<PackageInfo*> const& list) {
    std::string text;
    // The separator goes before a name once text holds something, so an empty list gives "" and
    // there is no trailing blank.
    for (PackageInfo* p : list) text += (text.empty() ? "" : " ") + p->name;
    return text;
}

std::string sorted(std::vector<PackageInfo>& packages, bool reverse = false, bool keep_order = true) {
    std::list<PackageInfo*> list;
    // The addresses are taken only after the vector is complete, since growing it could move the
    // elements.
    for (PackageInfo& p : packages) list.push_back(&p);
    Repo::getRepo().sortPackages(list, reverse, keep_order);
    return names(list);
}

struct SortCase {
    const char* what;
    std::vector<std::string> given;
    const char* expected;
};

TEST(SortPackages, DependenciesComeFirstOtherwiseGivenOrder) {
    const SortCase cases[] = {
        {"no dependencies", {"c", "a", "b"}, "c a b"},
        {"already ordered", {"base", "net:base", "web:net"}, "base net web"},
        {"dependency moved ahead", {"web:net", "net:base", "base"}, "base net web"},
        {"unrelated package keeps its place", {"app:lib", "tool", "lib"}, "tool lib app"},
        {"dependency outside the list ignored", {"b:missing", "a"}, "b a"},
        {"transitive through the list", {"c:b", "x", "b:a", "a"}, "x a b c"},
        {"diamond", {"top:left right", "left:base", "right:base", "base"}, "base left right top"},
        {"two-package cycle keeps its order", {"b:a", "a:b"}, "b a"},
        {"cycle after its outside dependency", {"q:p base", "p:q", "base"}, "base q p"},
        {"three-cycle with a follower", {"x:c", "a:b", "b:c", "c:a"}, "a b c x"},
        {"self dependency", {"a:a", "b"}, "a b"},
        {"empty list", {}, ""},
    };
    for (SortCase const& c : cases) {
        std::vector<PackageInfo> packages = packages_of(c.given);
        EXPECT_EQ(sorted(packages), c.expected) << c.what;
    }
}

TEST(SortPackages, ReverseAndNameOrder) {
    std::vector<PackageInfo> packages = packages_of({"web:net", "zed", "net:base", "base"});
    // The forward order by the rule of the table above would be "zed base net web"; the expected
    // text is that order read backwards.
    EXPECT_EQ(sorted(packages, true, true), "web net base zed");
    packages = packages_of({"web:net", "zed", "net:base", "base"});
    // Without keep_order the name decides between packages that are free to go: base goes before
    // zed, and so do net and web once their dependencies are placed.
    EXPECT_EQ(sorted(packages, false, false), "base net web zed");
}

TEST(SortPackages, KeepsTheSameObjects) {
    std::vector<PackageInfo> packages = packages_of({"b:a", "a"});
    std::list<PackageInfo*> list{&packages[0], &packages[1]};
    Repo::getRepo().sortPackages(list, false, true);
    ASSERT_EQ(list.size(), 2u);
    // Addresses are compared rather than names, so a sort that put copies in the list would fail
    // here.
    EXPECT_EQ(list.front(), &packages[1]);
    EXPECT_EQ(list.back(), &packages[0]);
}

TEST(RequiresPackage, ByNameAmongDependencies) {
    std::vector<PackageInfo> p = packages_of({"app:libc zlib", "zlib", "libc", "other:zlib2"});
    EXPECT_TRUE(p[0].requiresPackage(p[1]));
    EXPECT_TRUE(p[0].requiresPackage(p[2]));
    EXPECT_FALSE(p[1].requiresPackage(p[0]));
    EXPECT_FALSE(p[3].requiresPackage(p[1])) << "a name that merely begins like another";
    EXPECT_FALSE(p[0].requiresPackage(p[0]));
}

}  // namespace
