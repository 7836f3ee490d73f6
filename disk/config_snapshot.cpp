#include "disk/config_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "disk/snapshot_memory.h"

namespace {

// The room for a path with its NUL; longer paths fail their status query
// anyway.
constexpr size_t SNAPSHOT_PATH_MAX = PATH_MAX + NAME_MAX + 2;

// Frees one block: its tag is cleared first, so that a stale pointer to it
// no longer passes as a snapshot.
void free_block(SnapshotBlock* block) {
    block->tag = 0;
    release_carved(block, sizeof(SnapshotBlock) + static_cast<size_t>(block->size));
}

// Block pieces that one read or write call takes.
constexpr int CALL_PIECES = 64;

// Makes the pages of fresh blocks present before a read fills them, one
// call for each run of blocks that follow one another (as they are carved
// within a region), instead of a fault per page as the read goes.
void prefault(SnapshotBlock* const* blocks, int count) {
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto end_of = [](SnapshotBlock* block) {
        return reinterpret_cast<uintptr_t>(block->data()) + static_cast<size_t>(block->size);
    };
    for (int first = 0, next; first < count; first = next) {
        uintptr_t low = reinterpret_cast<uintptr_t>(blocks[first]) & ~(page - 1);
        uintptr_t high = end_of(blocks[first]);
        for (next = first + 1; next < count; ++next) {
            auto start = reinterpret_cast<uintptr_t>(blocks[next]);
            if (start < high || start - high >= page) break;
            high = end_of(blocks[next]);
        }
        high = (high + page - 1) & ~(page - 1);
        // Only makes pages present; a kernel without it leaves the faults to the read.
        (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE);
    }
}

// Moves past the first DONE bytes of the pieces: whole pieces are dropped,
// a piece done in part starts after its done bytes.
void skip_done(iovec*& pieces, int& count, size_t done) {
    while (count > 0 && done >= pieces->iov_len) {
        done -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0) {
        pieces->iov_base = static_cast<unsigned char*>(pieces->iov_base) + done;
        pieces->iov_len -= done;
    }
}

// Reads into the pieces until they are full or the file ends, continuing
// after short reads and interrupts; bytes read, or -1 on an error.
ssize_t read_pieces(int fd, iovec* pieces, int count) {
    ssize_t total = 0;
    while (count > 0) {
        ssize_t got = ::readv(fd, pieces, count);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        total += got;
        skip_done(pieces, count, static_cast<size_t>(got));
    }
    return total;
}

// The filling side of a snapshot: appends to the last block of the chain.
// Owns the chain until finish() hands it over; frees it otherwise.
class SnapshotWriter {
public:
    SnapshotWriter() = default;
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;
    ~SnapshotWriter() { free_snapshot(first_); }

    // Creates the first block; false when memory runs out.
    [[nodiscard]] bool start() { return (first_ = last_ = new_block(SNAPSHOT_BLOCK_SIZE)); }

    // Closes the last block and gives the chain up to the caller.
    ConfigSnapshot finish() {
        close(last_);
        last_ = nullptr;
        return std::exchange(first_, nullptr);
    }

    // The end of the stream as it is now, to take later records out again.
    struct Mark {
        SnapshotBlock* block;
        int32_t size;
        int32_t pos;
        SnapshotCarver::Position carved;
    };
    Mark mark() const { return {last_, last_->size, last_->pos, carver_.position()}; }

    // Removes everything appended since mark was taken.
    void take_back(const Mark& mark) {
        free_snapshot(mark.block->next);
        carver_.rewind(mark.carved);
        last_ = mark.block;
        last_->next = nullptr;
        last_->size = mark.size;
        last_->pos = mark.pos;
    }

    // Appends a path with its NUL, never across two blocks: a path that
    // does not fit gets a block of exactly its length. False when memory
    // runs out.
    [[nodiscard]] bool append_path(const char* path, size_t length) {
        return append_unbroken(path, length + 1);
    }

    // Appends length bytes within one block: a block of exactly length
    // bytes when they do not fit into the last one. False when memory runs
    // out.
    [[nodiscard]] bool append_unbroken(const void* bytes, size_t length) {
        auto needed = static_cast<int32_t>(length);
        if (needed > room() && !link(needed)) return false;
        std::memcpy(last_->data() + last_->pos, bytes, length);
        last_->pos += needed;
        return true;
    }

    // Appends length bytes, across as many blocks as they need. False when
    // memory runs out.
    [[nodiscard]] bool append(const void* bytes, size_t length) {
        const auto* from = static_cast<const unsigned char*>(bytes);
        while (length > 0) {
            size_t piece;
            unsigned char* to = free_space(&piece);
            if (!to) return false;
            piece = std::min(piece, length);
            std::memcpy(to, from, piece);
            filled(piece);
            from += piece;
            length -= piece;
        }
        return true;
    }

    // The free space of the last block, with a new block linked first when
    // that one is full; null when memory runs out.
    unsigned char* free_space(size_t* length) {
        if (room() == 0 && !link(SNAPSHOT_BLOCK_SIZE)) return nullptr;
        *length = static_cast<size_t>(room());
        return last_->data() + last_->pos;
    }

    // Counts length bytes of the free space as filled.
    void filled(size_t length) { last_->pos += static_cast<int32_t>(length); }

    // Appends up to length bytes read from fd: the free space of the last
    // block and of new blocks, CALL_PIECES of them in one read. Bytes
    // appended (fewer only at the end of the file), -1 when reading fails,
    // -2 when memory runs out.
    off_t append_from(int fd, off_t length) {
        off_t done = 0;
        while (done < length) {
            iovec pieces[CALL_PIECES];
            SnapshotBlock* fresh[CALL_PIECES];
            SnapshotCarver::Position carved[CALL_PIECES];
            int count = 0, fresh_count = 0;
            auto want = static_cast<size_t>(length - done);
            size_t gathered = 0;
            if (room() > 0) {
                gathered = std::min(want, static_cast<size_t>(room()));
                pieces[count++] = {last_->data() + last_->pos, gathered};
            }
            while (count < CALL_PIECES && gathered < want) {
                carved[fresh_count] = carver_.position();
                SnapshotBlock* block = new_block(SNAPSHOT_BLOCK_SIZE);
                if (!block) {
                    give_back(fresh, carved, 0, fresh_count);
                    return -2;
                }
                fresh[fresh_count++] = block;
                size_t piece = std::min(want - gathered, static_cast<size_t>(SNAPSHOT_BLOCK_SIZE));
                pieces[count++] = {block->data(), piece};
                gathered += piece;
            }
            prefault(fresh, fresh_count);
            ssize_t got = read_pieces(fd, pieces, count);
            // What the read filled becomes part of the chain, in order; the
            // blocks it did not reach go back.
            auto left = static_cast<size_t>(std::max<ssize_t>(got, 0));
            size_t in_last = std::min(left, static_cast<size_t>(room()));
            filled(in_last);
            left -= in_last;
            int reached = 0;
            for (; reached < fresh_count && left > 0; ++reached) {
                attach(fresh[reached]);
                size_t piece = std::min(left, static_cast<size_t>(SNAPSHOT_BLOCK_SIZE));
                filled(piece);
                left -= piece;
            }
            give_back(fresh, carved, reached, fresh_count);
            if (got < 0) return -1;
            done += got;
            if (static_cast<size_t>(got) < gathered) break;
        }
        return done;
    }

private:
    int32_t room() const { return last_->size - last_->pos; }

    // A new block, empty and with room for capacity bytes; null when
    // memory runs out.
    SnapshotBlock* new_block(int32_t capacity) {
        void* memory = carver_.carve(sizeof(SnapshotBlock) + static_cast<size_t>(capacity));
        if (!memory) return nullptr;
        return new (memory) SnapshotBlock{SNAPSHOT_TAG, capacity, 0, nullptr};
    }

    // Releases the blocks from..to-1 of fresh, which are not in the chain
    // and the last ones carved, so that their memory serves the next ones.
    void give_back(SnapshotBlock* const* fresh, const SnapshotCarver::Position* carved, int from, int to) {
        if (from >= to) return;
        for (int i = from; i < to; ++i) free_block(fresh[i]);
        carver_.rewind(carved[from]);
    }

    // A block that gets no more data: size is what it holds, pos is 0.
    static void close(SnapshotBlock* block) {
        block->size = block->pos;
        block->pos = 0;
    }

    bool link(int32_t capacity) {
        SnapshotBlock* block = new_block(capacity);
        if (!block) return false;
        attach(block);
        return true;
    }

    // Closes the last block and puts block behind it.
    void attach(SnapshotBlock* block) {
        close(last_);
        last_->next = block;
        last_ = block;
    }

    // Declared first: it goes last, after the destructor freed the chain.
    SnapshotCarver carver_;
    SnapshotBlock* first_ = nullptr;
    SnapshotBlock* last_ = nullptr;
};

enum class Added { ok, failed, out_of_memory };

// Closes a directory listing when it goes out of scope.
struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// The depth-first walk of snapshot_tree; one path buffer serves every
// level, each directory extending it by its entry's name in turn.
class TreeWalk {
public:
    explicit TreeWalk(SnapshotWriter& out) : out_(out) {}

    // Records root and everything below it.
    Added add_root(const char* root) {
        size_t length = std::strlen(root);
        if (length >= sizeof path_) return Added::failed;
        std::memcpy(path_, root, length + 1);
        return add(length);
    }

private:
    // Records the item whose path fills path_[0, length).
    Added add(size_t length) {
        struct stat status;
        if (::lstat(path_, &status) != 0) return Added::failed;
        if (S_ISREG(status.st_mode)) return add_file(length, status);
        if (S_ISDIR(status.st_mode)) return add_directory(length, status);
        return Added::ok;
    }

    Added add_file(size_t length, const struct stat& status) {
        base::Fd file(base::open_retry(path_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid()) return Added::failed;
        SnapshotWriter::Mark before = out_.mark();
        if (!out_.append_path(path_, length) || !out_.append(&status, sizeof status))
            return Added::out_of_memory;
        off_t got = out_.append_from(file.get(), status.st_size);
        if (got == -2) return Added::out_of_memory;
        off_t remaining = got < 0 ? status.st_size : status.st_size - got;
        // A file that changed length since its status was taken would leave
        // contents of another length than the record says, and the replay
        // would misread every later record: its record is taken out again.
        unsigned char beyond;
        if (remaining != 0 || base::read_retry(file.get(), &beyond, 1) != 0) {
            out_.take_back(before);
            return Added::failed;
        }
        return Added::ok;
    }

    Added add_directory(size_t length, const struct stat& status) {
        // Opened without following a link, so that a directory replaced by a
        // link since its status was taken cannot lead the walk elsewhere.
        base::Fd directory(base::open_retry(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.valid()) return Added::failed;
        std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(directory.get()));
        if (!listing) return Added::failed;
        (void)directory.release();  // the listing closes it now
        if (!out_.append_path(path_, length) || !out_.append(&status, sizeof status))
            return Added::out_of_memory;
        path_[length] = '/';
        while (const dirent* entry = ::readdir(listing.get())) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            size_t name_length = std::strlen(name);
            size_t entry_length = length + 1 + name_length;
            if (entry_length >= sizeof path_) break;
            std::memcpy(path_ + length + 1, name, name_length + 1);
            Added added = add(entry_length);
            if (added == Added::out_of_memory) return added;
            if (added == Added::failed) break;
        }
        path_[length] = '\0';
        return Added::ok;
    }

    SnapshotWriter& out_;
    char path_[SNAPSHOT_PATH_MAX];
};

// Writing CALL_PIECES block pieces in one call lets whole pages reach the
// file system, where a write per 16,000-byte piece would split a page at
// nearly every call.

// Writes every byte of the pieces, continuing after short writes and
// interrupts; false on an error.
bool write_pieces(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t written = ::writev(fd, pieces, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        skip_done(pieces, count, static_cast<size_t>(written));
    }
    return true;
}

// The reading side of a complete snapshot: moves the read position of each
// block through the chain. It owns the chain and frees each block as soon
// as it has been read, so that the files written back take the memory the
// snapshot gives up rather than fresh pages; the rest goes with the reader.
class SnapshotReader {
public:
    explicit SnapshotReader(SnapshotBlock* first) : block_(first) {}
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;
    ~SnapshotReader() { free_snapshot(block_); }

    // True while the stream holds more bytes; frees read blocks.
    bool more() {
        while (block_ && block_->pos >= block_->size) free_block(std::exchange(block_, block_->next));
        return block_ != nullptr;
    }

    // The next path, which lies within one block, copied out (its block
    // may go before the record is done with it) and valid until the next
    // call; null when the stream ends, the block holds no NUL or the path
    // is longer than any path a snapshot records.
    const char* take_path() {
        if (!more()) return nullptr;
        const unsigned char* start = block_->data() + block_->pos;
        const void* end = std::memchr(start, '\0', static_cast<size_t>(block_->size - block_->pos));
        if (!end) return nullptr;
        auto length = static_cast<size_t>(static_cast<const unsigned char*>(end) - start + 1);
        if (length > sizeof path_) return nullptr;
        std::memcpy(path_, start, length);
        block_->pos += static_cast<int32_t>(length);
        return path_;
    }

    // Copies the next length bytes out; false when the stream ends first.
    bool take(void* bytes, size_t length) {
        auto* to = static_cast<unsigned char*>(bytes);
        return pass(length, [&](const unsigned char* from, size_t piece) {
            std::memcpy(to, from, piece);
            to += piece;
            return true;
        });
    }

    // Writes the next length bytes to fd straight out of the blocks, the
    // pieces of up to CALL_PIECES blocks in one call; false on a failed
    // write or when the stream ends first.
    bool write_to(int fd, off_t length) {
        if (length < 0) return false;
        auto left = static_cast<size_t>(length);
        while (left > 0) {
            iovec pieces[CALL_PIECES];
            int count = 0;
            size_t gathered = 0;
            for (SnapshotBlock* block = block_; block && count < CALL_PIECES && gathered < left;
                 block = block->next) {
                size_t piece = std::min(left - gathered, static_cast<size_t>(block->size - block->pos));
                if (piece > 0) pieces[count++] = {block->data() + block->pos, piece};
                gathered += piece;
            }
            if (count == 0 || !write_pieces(fd, pieces, count)) return false;
            (void)pass(gathered, [](const unsigned char*, size_t) { return true; });
            left -= gathered;
        }
        return true;
    }

private:
    template <typename Use>
    bool pass(size_t length, Use use) {
        while (length > 0) {
            if (!more()) return false;
            size_t piece = std::min(length, static_cast<size_t>(block_->size - block_->pos));
            if (!use(block_->data() + block_->pos, piece)) return false;
            block_->pos += static_cast<int32_t>(piece);
            length -= piece;
        }
        return true;
    }

    SnapshotBlock* block_;
    char path_[SNAPSHOT_PATH_MAX];
};

// A restored directory whose times wait until its entries are in: creating
// them would change its modification time again.
// Its path is its own: the block it was read from goes before its times
// are set.
struct OpenDirectory {
    std::string path;
    timespec times[2];
};

bool inside(const OpenDirectory& directory, const char* path, size_t length) {
    size_t own = directory.path.size();
    return length > own && path[own] == '/' && std::memcmp(path, directory.path.data(), own) == 0;
}

// Sets the times of every open directory that path does not lie in (all of
// them for a null path), innermost first.
void settle(std::vector<OpenDirectory>& open, const char* path) {
    size_t length = path ? std::strlen(path) : 0;
    while (!open.empty() && !(path && inside(open.back(), path, length))) {
        (void)::utimensat(AT_FDCWD, open.back().path.c_str(), open.back().times, AT_SYMLINK_NOFOLLOW);
        open.pop_back();
    }
}

// Owner and group go before the mode: changing them clears the
// set-user-ID and set-group-ID bits that the mode may carry.
constexpr mode_t PERMISSION_BITS = 07777;

bool restore_file(const char* path, const struct stat& status, SnapshotReader& in) {
    base::Fd file(base::open_retry(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!file.valid() || !in.write_to(file.get(), status.st_size)) return false;
    (void)::fchown(file.get(), status.st_uid, status.st_gid);
    (void)::fchmod(file.get(), status.st_mode & PERMISSION_BITS);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    (void)::futimens(file.get(), times);
    return true;
}

bool restore_directory(const char* path, const struct stat& status, std::vector<OpenDirectory>& open) {
    if (!base::make_directory(path, 0700)) return false;
    (void)::fchownat(AT_FDCWD, path, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW);
    (void)::fchmodat(AT_FDCWD, path, status.st_mode & PERMISSION_BITS, 0);
    open.push_back({path, {status.st_atim, status.st_mtim}});
    return true;
}

bool replay(SnapshotBlock* first) {
    SnapshotReader in(first);
    std::vector<OpenDirectory> open;
    bool restored = true;
    while (restored && in.more()) {
        const char* path = in.take_path();
        struct stat status;
        if (!path || !in.take(&status, sizeof status)) {
            restored = false;
            break;
        }
        settle(open, path);
        if (S_ISREG(status.st_mode))
            restored = restore_file(path, status, in);
        else if (S_ISDIR(status.st_mode))
            restored = restore_directory(path, status, open);
        else
            restored = false;
    }
    settle(open, nullptr);
    return restored;
}

}  // namespace

ConfigSnapshot snapshot_tree(const char* root) {
    SnapshotWriter out;
    if (!out.start()) return nullptr;
    TreeWalk walk(out);
    if (walk.add_root(root) != Added::ok) return nullptr;
    return out.finish();
}

bool restore_snapshot(ConfigSnapshot snapshot) {
    if (!snapshot || snapshot->tag != SNAPSHOT_TAG) return false;
    // The replay frees the snapshot as it goes, and what is left at its end.
    return replay(snapshot);
}

size_t snapshot_stream_size(ConfigSnapshot snapshot) {
    size_t size = 0;
    for (; snapshot; snapshot = snapshot->next) size += static_cast<size_t>(snapshot->size);
    return size;
}

void copy_snapshot_stream(ConfigSnapshot snapshot, unsigned char* out) {
    for (; snapshot; snapshot = snapshot->next) {
        std::memcpy(out, snapshot->data(), static_cast<size_t>(snapshot->size));
        out += snapshot->size;
    }
}

ConfigSnapshot snapshot_from_stream(const unsigned char* stream, size_t length) {
    if (length > SNAPSHOT_MAX_CARVE - sizeof(SnapshotBlock)) return nullptr;
    SnapshotWriter out;
    if (!out.start() || !out.append_unbroken(stream, length)) return nullptr;
    return out.finish();
}

void free_snapshot(ConfigSnapshot snapshot) {
    while (snapshot) free_block(std::exchange(snapshot, snapshot->next));
}
