// The configuration snapshot against temporary trees: what the block chain
// holds, and that the replay recreates every file and directory with its
// contents, mode, owner and times.
#include "disk/config_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t STATUS_SIZE = sizeof(struct stat);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
}

std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Owner, mode and times of path, set in an order that keeps every bit.
void set_status(const std::string& path, mode_t mode, uid_t uid, gid_t gid, time_t seconds, long nanoseconds) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    const timespec times[2] = {{seconds, nanoseconds}, {seconds + 3600, nanoseconds / 2}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void expect_same_status(const struct stat& want, const struct stat& got, const std::string& path) {
    EXPECT_EQ(want.st_mode, got.st_mode) << path;
    EXPECT_EQ(want.st_uid, got.st_uid) << path;
    EXPECT_EQ(want.st_gid, got.st_gid) << path;
    EXPECT_EQ(want.st_size, got.st_size) << path;
    EXPECT_EQ(want.st_atim.tv_sec, got.st_atim.tv_sec) << path;
    EXPECT_EQ(want.st_atim.tv_nsec, got.st_atim.tv_nsec) << path;
    EXPECT_EQ(want.st_mtim.tv_sec, got.st_mtim.tv_sec) << path;
    EXPECT_EQ(want.st_mtim.tv_nsec, got.st_mtim.tv_nsec) << path;
}

// The blocks of a snapshot in chain order.
std::vector<SnapshotBlock*> blocks_of(ConfigSnapshot snapshot) {
    std::vector<SnapshotBlock*> blocks;
    for (SnapshotBlock* block = snapshot; block; block = block->next) blocks.push_back(block);
    return blocks;
}

// The order in which the directory listing returns the entries of path.
std::vector<std::string> listing_of(const std::string& path) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(path.c_str());
    if (!listing) return names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// Runs check in a child process with a mount namespace of its own (for bind
// mounts and limits that vanish with it); the child's message, empty when it
// passed.
std::string in_child_process(const std::function<std::string()>& check) {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string message;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            message = "no private mount namespace";
        else
            message = check();
        (void)!::write(report[1], message.data(), message.size());
        _exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "check process died";
    return message;
}

class ConfigSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "owners can be restored only by root";
        char pattern[] = "/tmp/snapshot-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ + "/store";
    }
    void TearDown() override {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }

    // Sets the recorded tree aside, as the erasure of the disk does, and
    // writes the snapshot back to its place.
    bool restore_aside(ConfigSnapshot snapshot) {
        if (::rename(root_.c_str(), (base_ + "/old").c_str()) != 0) {
            free_snapshot(snapshot);
            return false;
        }
        return restore_snapshot(snapshot);
    }

    // Creates a file in root_ (which holds only the file fill), named stem
    // and a number, such that the listing returns fill first, and gives
    // fill the length that leaves *left bytes in the first block once fill
    // is recorded: the length of the new entry's path with its NUL, plus
    // beyond. The path of the new entry.
    std::string after_fill(const std::string& stem, long beyond, size_t* left) {
        std::string fill = root_ + "/fill";
        std::string entry;
        for (int attempt = 0;; ++attempt) {
            entry = root_ + "/" + stem + std::to_string(attempt);
            write_file(entry, "");
            if (listing_of(root_).front() == "fill") break;
            std::remove(entry.c_str());
        }
        *left = static_cast<size_t>(static_cast<long>(entry.size() + 1) + beyond);
        size_t used = (root_.size() + 1 + STATUS_SIZE) + (fill.size() + 1 + STATUS_SIZE);
        write_file(fill, random_bytes(SNAPSHOT_BLOCK_SIZE - used - *left, 7));
        return entry;
    }

    std::string base_;
    std::string root_;
};

// One item of the tree built below.
struct Item {
    const char* path;  // below the root; "" for the root itself
    char kind;         // 'd' directory, 'f' file, 'l' link, 'p' named pipe
    size_t length;     // of a file's contents
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

TEST_F(ConfigSnapshotTest, RestoresContentsModesOwnersAndTimesAndPassesOverOtherKinds) {
    const Item items[] = {
        {"", 'd', 0, 0750, 0, 0},
        {"/empty", 'd', 0, 0751, 101, 202},
        {"/zero", 'f', 0, 0640, 7, 8},
        {"/large", 'f', 50000, 0600, 0, 0},
        {"/setuid", 'f', 10, 04755, 0, 0},
        {"/shared", 'd', 0, 02770, 0, 50},
        {"/shared/setgid", 'f', 16000, 02755, 1000, 50},
        {"/shared/sticky", 'd', 0, 01777, 0, 0},
        {"/shared/sticky/note", 'f', 1, 0444, 65534, 65534},
        {"/link", 'l', 0, 0, 0, 0},
        {"/shared/pipe", 'p', 0, 0644, 0, 0},
    };
    for (const Item& item : items) {
        std::string path = root_ + item.path;
        if (item.kind == 'd') {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        } else if (item.kind == 'f') {
            write_file(path, random_bytes(item.length, static_cast<unsigned>(item.length)));
        } else if (item.kind == 'l') {
            ASSERT_EQ(::symlink("zero", path.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
    }
    // Children before parents, so that no later creation moves a time.
    time_t seconds = 1'000'000'000;
    for (auto item = std::rbegin(items); item != std::rend(items); ++item)
        if (item->kind == 'd' || item->kind == 'f')
            set_status(root_ + item->path, item->mode, item->uid, item->gid, seconds += 86400, 123456789);
    std::vector<struct stat> before;
    for (const Item& item : items) before.push_back(status_of(root_ + item.path));

    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    ASSERT_TRUE(restore_aside(snapshot));

    for (size_t i = 0; i < std::size(items); ++i) {
        std::string path = root_ + items[i].path;
        if (items[i].kind == 'l' || items[i].kind == 'p') {
            EXPECT_FALSE(exists(path)) << path;
            continue;
        }
        expect_same_status(before[i], status_of(path), path);
        if (items[i].kind == 'f') {
            EXPECT_EQ(read_file(path), read_file(base_ + "/old" + items[i].path)) << path;
        }
    }
    EXPECT_EQ(listing_of(root_ + "/empty").size(), 0u);
}

// A root that is a single item gives a single record: its path and its
// status, and for a file its contents, in as many blocks as they need.
TEST_F(ConfigSnapshotTest, SingleItemGivesOneRecordInFullBlocks) {
    struct Case {
        const char* name;
        bool directory;
        size_t length;
    };
    const Case cases[] = {
        {"empty directory", true, 0},
        {"zero-length file", false, 0},
        {"file over one block", false, 40000},
        // Read many blocks at a time: several such reads and a short last one.
        {"file over many reads", false, 5 * 64 * SNAPSHOT_BLOCK_SIZE + 123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string contents = random_bytes(c.length, 3);
        if (c.directory)
            ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        else
            write_file(root_, contents);
        struct stat status = status_of(root_);

        ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
        ASSERT_NE(snapshot, nullptr);
        std::string stream;
        std::vector<SnapshotBlock*> blocks = blocks_of(snapshot);
        for (SnapshotBlock* block : blocks) {
            EXPECT_EQ(block->tag, SNAPSHOT_TAG);
            EXPECT_EQ(block->pos, 0);
            if (block != blocks.back()) {
                EXPECT_EQ(block->size, SNAPSHOT_BLOCK_SIZE);
            }
            stream.append(reinterpret_cast<const char*>(block->data()), static_cast<size_t>(block->size));
        }
        std::string expected = root_ + '\0' + std::string(reinterpret_cast<const char*>(&status), STATUS_SIZE);
        EXPECT_EQ(stream.size(), expected.size() + c.length);
        EXPECT_EQ(stream.substr(0, root_.size() + 1), root_ + '\0');
        EXPECT_EQ(stream.substr(expected.size()), contents);

        ASSERT_TRUE(restore_aside(snapshot));
        expect_same_status(status, status_of(root_), root_);
        if (c.directory)
            EXPECT_TRUE(listing_of(root_).empty());
        else
            EXPECT_EQ(read_file(root_), contents);
        std::filesystem::remove_all(root_);
        std::filesystem::remove_all(base_ + "/old");
    }
}

TEST_F(ConfigSnapshotTest, PathThatDoesNotFitGetsABlockOfItsOwnLength) {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/fill", "");
    size_t left;
    std::string entry = after_fill(std::string(200, 'n'), -100, &left);
    ASSERT_EQ(::unlink(entry.c_str()), 0);
    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
    ASSERT_EQ(listing_of(root_).front(), "fill");

    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    std::vector<SnapshotBlock*> blocks = blocks_of(snapshot);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]->size, static_cast<int32_t>(SNAPSHOT_BLOCK_SIZE - left));
    EXPECT_EQ(blocks[1]->size, static_cast<int32_t>(entry.size() + 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks[1]->data())), entry);
    ASSERT_EQ(blocks[2]->size, static_cast<int32_t>(STATUS_SIZE));
    struct stat recorded;
    std::memcpy(&recorded, blocks[2]->data(), STATUS_SIZE);
    EXPECT_EQ(recorded.st_ino, status_of(entry).st_ino);

    ASSERT_TRUE(restore_aside(snapshot));
    EXPECT_EQ(read_file(root_ + "/fill"), read_file(base_ + "/old/fill"));
    EXPECT_TRUE(S_ISDIR(status_of(entry).st_mode));
}

// The record stream taken out of a snapshot (for the disk's gap copy) and
// made a snapshot again restores the same tree, also when a path of the
// original lay in a block of its own and contents spanned blocks.
TEST_F(ConfigSnapshotTest, RecordStreamTakenOutAndBackRestoresTheSameTree) {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/fill", "");
    size_t left;
    std::string entry = after_fill(std::string(200, 'n'), -100, &left);
    ASSERT_EQ(::unlink(entry.c_str()), 0);
    ASSERT_EQ(::mkdir(entry.c_str(), 0750), 0);
    write_file(entry + "/big", random_bytes(20000, 9));
    const struct stat directory = status_of(entry);

    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    size_t held = 0;
    for (SnapshotBlock* block : blocks_of(snapshot)) held += static_cast<size_t>(block->size);
    ASSERT_EQ(snapshot_stream_size(snapshot), held);
    ASSERT_GT(blocks_of(snapshot).size(), 3u);
    std::string stream(held, '\0');
    copy_snapshot_stream(snapshot, reinterpret_cast<unsigned char*>(stream.data()));
    free_snapshot(snapshot);

    ConfigSnapshot copy = snapshot_from_stream(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    ASSERT_NE(copy, nullptr);
    std::string again(snapshot_stream_size(copy), '\0');
    copy_snapshot_stream(copy, reinterpret_cast<unsigned char*>(again.data()));
    EXPECT_EQ(again, stream);
    ASSERT_TRUE(restore_aside(copy));
    EXPECT_EQ(read_file(root_ + "/fill"), read_file(base_ + "/old/fill"));
    EXPECT_EQ(read_file(entry + "/big"), random_bytes(20000, 9));
    const struct stat restored = status_of(entry);
    EXPECT_EQ(restored.st_mode, directory.st_mode);
    EXPECT_EQ(restored.st_mtim.tv_sec, directory.st_mtim.tv_sec);
}

// A root that cannot be recorded gives no snapshot; a root of a kind that
// is passed over gives one without records, which restores nothing.
TEST_F(ConfigSnapshotTest, RootThatIsMissingOrPassedOver) {
    EXPECT_EQ(snapshot_tree((base_ + "/missing").c_str()), nullptr);

    ASSERT_EQ(::symlink(base_.c_str(), root_.c_str()), 0);
    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->size, 0);
    EXPECT_EQ(snapshot->next, nullptr);
    ASSERT_TRUE(restore_aside(snapshot));
    EXPECT_FALSE(exists(root_));
}

TEST_F(ConfigSnapshotTest, DirectoryThatExistsAtRestoreEndsTheReplay) {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/file", "contents");
    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(::unlink((root_ + "/file").c_str()), 0);

    EXPECT_FALSE(restore_snapshot(snapshot));
    EXPECT_FALSE(exists(root_ + "/file"));
}

TEST_F(ConfigSnapshotTest, BadTagIsRefusedAndTheSnapshotLeftAlone) {
    EXPECT_FALSE(restore_snapshot(nullptr));
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/file", "contents");
    ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(::rename(root_.c_str(), (base_ + "/old").c_str()), 0);

    for (uint32_t tag : {0u, SNAPSHOT_TAG ^ 1u}) {
        snapshot->tag = tag;
        EXPECT_FALSE(restore_snapshot(snapshot));
        EXPECT_FALSE(exists(root_));
    }
    snapshot->tag = SNAPSHOT_TAG;
    ASSERT_TRUE(restore_snapshot(snapshot));
    EXPECT_EQ(read_file(root_ + "/file"), "contents");
}

// A file whose length is not its recorded size (a file of the process
// information or kernel object trees, bound over a file of the store)
// leaves no record: the stream stays whole, and the entry's directory is
// walked no further. Its status record would have started a new block; that
// block goes again too.
TEST_F(ConfigSnapshotTest, FileOfAnotherLengthThanRecordedLeavesNoRecord) {
    struct Case {
        const char* name;
        const char* source;  // status size 0 but contents, or 4096 but fewer
    };
    const Case cases[] = {
        {"grown", "/proc/version"},
        {"shrunk", "/sys/kernel/uevent_seqnum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!exists(c.source)) continue;
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        write_file(root_ + "/fill", "");
        size_t left;
        std::string entry = after_fill("odd", 10, &left);
        std::string message = in_child_process([&]() -> std::string {
            if (::mount(c.source, entry.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount failed";
            if (snapshot_tree(entry.c_str()) != nullptr) return "a root of another length was recorded";
            ConfigSnapshot snapshot = snapshot_tree(root_.c_str());
            if (!snapshot) return "no snapshot";
            if (snapshot->next || snapshot->size != static_cast<int32_t>(SNAPSHOT_BLOCK_SIZE - left))
                return "the stream does not end after fill";
            (void)::umount(entry.c_str());
            if (!restore_aside(snapshot)) return "restore failed";
            if (read_file(root_ + "/fill") != read_file(base_ + "/old/fill")) return "fill differs";
            if (exists(entry)) return "the odd file was restored";
            return "";
        });
        EXPECT_EQ(message, "");
        std::filesystem::remove_all(root_);
        std::filesystem::remove_all(base_ + "/old");
    }
}

// Memory that runs out while a snapshot is built gives no snapshot and
// costs nothing: every block built so far is freed again.
TEST_F(ConfigSnapshotTest, MemoryRunningOutGivesNoSnapshotAndFreesTheBlocks) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "under AddressSanitizer an address-space limit never makes an allocation fail: "
                    "its shadow memory is reserved up front and its allocator reports instead of returning null";
#endif
#endif
    constexpr size_t MIB = 1 << 20;
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/large", std::string(64 * MIB, 'x'));
    std::string fitting = base_ + "/fitting";
    write_file(fitting, std::string(40 * MIB, 'y'));
    std::string message = in_child_process([&]() -> std::string {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit;
        if (pages <= 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return "no memory figures";
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 48 * MIB;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return "no memory limit";
        for (int round = 0; round < 3; ++round) {
            if (snapshot_tree(root_.c_str()) != nullptr) return "a snapshot larger than memory came back";
            ConfigSnapshot snapshot = snapshot_tree(fitting.c_str());
            if (!snapshot) return "the blocks of the failed snapshot were not freed";
            free_snapshot(snapshot);
        }
        return "";
    });
    EXPECT_EQ(message, "");
}

}  // namespace
