// The configuration snapshot and its replay over a store shaped by the
// input (as an old disk shapes it): names, kinds, modes, owners, times and
// contents. The tree recorded and then replayed after the store was
// removed comes back exactly as it was, and nothing appears beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk/config_snapshot.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Reads the input as steps: 'd' a directory, 'f' a file, 'u' up one level;
// each new entry takes a name (up to a NUL byte), a mode byte, an owner byte
// and, for a file, a length byte and that many bytes.
class Steps {
public:
    Steps(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string name() {
        std::string text;
        while (at_ < size_ && data_[at_] != 0 && text.size() < 40) {
            char c = char(data_[at_++]);
            text += c == '/' ? '_' : c;
        }
        if (at_ < size_ && data_[at_] == 0) ++at_;
        if (text.empty() || text == "." || text == "..") text += "n";
        return text;
    }
    std::string bytes(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string text(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

void set_attributes(std::string const& path, std::uint8_t mode, std::uint8_t owner, bool directory) {
    (void)::lchown(path.c_str(), owner, owner / 2);
    // Directories stay searchable for the owner, as a store's are.
    (void)::chmod(path.c_str(), (directory ? 0700 : 0) | (mode * 0141u & 07777));
    timespec times[2] = {{1000000 + mode * 1000, 0}, {2000000 + owner * 777, owner * 1000u}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string const base = fuzz::scratch() + "/disk";
    std::string const store = base + "/store";
    fuzz::remove_tree(base);
    fs::create_directories(store);

    Steps steps(data, size);
    std::vector<std::string> stack{store};
    std::vector<std::pair<std::string, std::pair<std::uint8_t, std::uint8_t>>> directories;
    for (int count = 0; !steps.done() && count < 64; ++count) {
        std::uint8_t kind = steps.byte();
        if (kind % 3 == 2) {
            if (stack.size() > 1) stack.pop_back();
            continue;
        }
        std::string path = stack.back() + "/" + steps.name();
        std::uint8_t mode = steps.byte(), owner = steps.byte();
        if (fs::exists(fs::symlink_status(path))) continue;
        if (kind % 3 == 0) {
            if (::mkdir(path.c_str(), 0755) != 0) continue;
            directories.push_back({path, {mode, owner}});
            stack.push_back(path);
        } else {
            FUZZ_CHECK(fuzz::write_file(path, steps.bytes(steps.byte() * 37u)));
            set_attributes(path, mode, owner, false);
        }
    }
    // Deepest last-made first, so that no later entry changes a directory's time.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        set_attributes(it->first, it->second.first, it->second.second, true);
    }
    std::string const before = fuzz::describe_tree(base);

    ConfigSnapshot snapshot = snapshot_tree(store.c_str());
    FUZZ_CHECK(snapshot != nullptr);
    fuzz::remove_tree(store);
    FUZZ_CHECK(restore_snapshot(snapshot));
    // The base directory's own time changed with the removal and the
    // replay; everything below it is compared.
    std::string after = fuzz::describe_tree(base);
    auto below = [&](std::string const& text) { return text.substr(text.find('\n') + 1); };
    FUZZ_CHECK(below(after) == below(before));
    return 0;
}
