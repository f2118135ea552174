/*
 * Parses tables of addresses and values into checked entries, lays entries out as text or as a
 * 64-number block, and writes output text to its destination. On input, the whole text is read
 * within limits and the descriptor closed before parsing starts. On output, the OutputFile
 * constructor does the checks and creates a temporary file, commit writes and renames it, and the
 * destructor removes one that was not renamed. The parser, formatter and block filler are built on
 * every platform, the rest only outside Windows.
 */
#include "table_file.h"

// Reading and writing the files is POSIX here; table_file_win32.cpp does it on Windows.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"

namespace velkctl {

std::vector<TableEntry> read_table(std::istream& in, const std::string& name, int32_t max_address) {
    std::vector<TableEntry> entries;
    // Runs parallel to entries: line_of[i] is the line that gave entries[i], so a duplicate can
    // name the earlier one.
    std::vector<int> line_of;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        auto where = [&] { return name + ":" + std::to_string(number) + ": "; };
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string address_text;
        std::string value_text;
        std::string extra;
        if (!(fields >> address_text)) continue;  // blank or comment only
        // A second field must exist and a third must not: "16 5 7" fails, while "16 5 # note"
        // passes because the comment is already cut off.
        if (!(fields >> value_text) || (fields >> extra))
            throw UsageError(where() + "expected \"address value\", found \"" + line + "\"");
        int64_t address = 0;
        if (!parse_number(address_text, 0, max_address, address))
            throw UsageError(where() + "bad address \"" + address_text + "\" (0 to " +
                             std::to_string(max_address) + ", decimal or 0x hex)");
        int64_t value = 0;
        if (!parse_number(value_text, INT32_MIN, UINT32_MAX, value))
            throw UsageError(where() + "bad value \"" + value_text +
                             "\" (a 32-bit number, decimal or 0x hex)");
        // Addresses are compared as numbers, so 16 and 0x10 count as the same one.
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].address == address)
                throw UsageError(where() + "address " + address_text + " already given on line " +
                                 std::to_string(line_of[i]));
        }
        // Tested before the push, so the 32nd entry is accepted and the 33rd fails.
        if (entries.size() == kTableEntries)
            throw UsageError(where() + "more than " + std::to_string(kTableEntries) +
                             " entries (a table block holds " + std::to_string(kTableEntries) +
                             ")");
        // Going through uint32_t folds the unsigned upper half onto the negative numbers:
        // 4294967295 and -1 are both stored as -1.
        entries.push_back(
            {static_cast<int32_t>(address), static_cast<int32_t>(static_cast<uint32_t>(value))});
        line_of.push_back(number);
    }
    // getline ends the loop alike at the end of the input and on a read error; only bad() tells
    // them apart.
    if (in.bad()) throw UsageError(name + ": read error");
    if (entries.empty()) throw UsageError(name + ": no \"address value\" lines");
    return entries;
}

#ifndef _WIN32
namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// The text of a table file, with its bounds: a file of any size, a line without end or a FIFO
// that nobody writes fails instead of eating memory or waiting forever.
std::string read_bounded(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return without a writer. The type is then checked on the
    // open descriptor, so the file checked is the file read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    struct stat st = {};
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
        close(fd);
        throw UsageError("cannot read " + path + ": it is " + kind_of(st.st_mode) +
                         " (a table comes from a regular file or a FIFO)");
    }
    bool fifo = S_ISFIFO(st.st_mode);
    std::string text;
    size_t line_length = 0;
    int line = 1;
    auto fail = [&](const std::string& why) {
        close(fd);
        throw UsageError(why);
    };
    char chunk[4096];
    for (;;) {
        // The time limit covers each silence, not the whole transfer: it starts again for every
        // chunk.
        if (fifo) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready = poll(&p, 1, kFifoWaitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0)
                fail("cannot read " + path + ": nothing came through the FIFO for " +
                     std::to_string(kFifoWaitMs / 1000) + " s");
        }
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) fail("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        // Tested before the append, so text never grows past 65536 bytes. The line reported is the
        // one this chunk starts in.
        if (text.size() + static_cast<size_t>(n) > kMaxTableFileSize)
            fail(path + ":" + std::to_string(line) + ": file larger than " +
                 std::to_string(kMaxTableFileSize / 1024) + " KiB");
        // line_length carries over between chunks, so a line split across two reads is measured
        // whole; 1024 characters pass, the next one fails.
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                ++line;
                line_length = 0;
            } else if (++line_length > kMaxTableLine) {
                fail(path + ":" + std::to_string(line) + ": line longer than " +
                     std::to_string(kMaxTableLine) + " characters");
            }
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

std::vector<TableEntry> read_table_file(const std::string& path, int32_t max_address) {
    std::istringstream in(read_bounded(path));
    return read_table(in, path, max_address);
}
#endif

// With a heading free of line breaks, read_table can read the result back, as both top lines are
// comments. Address 16 with value -5 becomes "0x0010 -5".
std::string format_table(const std::vector<TableEntry>& entries, const std::string& heading) {
    std::string text = "# " + heading + "\n# address value\n";
    for (const TableEntry& e : entries) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%04X %d\n", static_cast<unsigned>(e.address),
                      static_cast<int>(e.value));
        text += line;
    }
    return text;
}

// The block must have room for 64 numbers. A first entry of address 5 and value 100 sets block[0]
// to 5 and block[32] to 100; unused slots keep -1 and 0, and entries past the 32nd are ignored.
void fill_block(const std::vector<TableEntry>& entries, int32_t* block) {
    for (size_t i = 0; i < 64; ++i) block[i] = i < 32 ? -1 : 0;
    for (size_t i = 0; i < entries.size() && i < kTableEntries; ++i) {
        block[i] = entries[i].address;
        block[32 + i] = entries[i].value;
    }
}

#ifndef _WIN32
// Leaves the object in one of three states for commit: nothing open for "-", only the directory
// open for a FIFO, or an empty temporary file open in fd_.
OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path_ == "-") return;
    std::string dir = ".";
    size_t slash = path_.rfind('/');
    // "out.txt" gives directory ".", "/out.txt" gives "/", and "a/out.txt" gives "a". A trailing
    // slash leaves an empty base_, which is refused.
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..")
        throw UsageError("bad output file \"" + path_ + "\"");
    // A constructor that throws runs no destructor: what was made so far goes here.
    auto fail = [&](const std::string& message) {
        if (fd_ >= 0) close(fd_);
        // The unlink is relative to dir_fd_, so it has to come before that descriptor is closed.
        if (!temp_.empty()) unlinkat(dir_fd_, temp_.c_str(), 0);
        if (dir_fd_ >= 0) close(dir_fd_);
        fd_ = dir_fd_ = -1;
        temp_.clear();
        throw UsageError(message);
    };
    auto refuse = [&](const std::string& why) { fail("will not write " + path_ + ": " + why); };
    auto cannot = [&](int error) { fail("cannot write " + path_ + ": " + std::strerror(error)); };
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) cannot(errno);
    // The last component is looked at, never followed.
    struct stat st;
    bool replacing = false;
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISFIFO(st.st_mode)) {
            // The FIFO itself is opened in commit, when there is text to send.
            fifo_ = true;
            return;
        }
        if (S_ISLNK(st.st_mode))
            refuse("it is a symbolic link (name the file itself, or - for standard output)");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            refuse("it is a device (use - for standard output)");
        if (!S_ISREG(st.st_mode)) refuse("it is " + kind_of(st.st_mode));
        if (st.st_uid != geteuid())
            refuse("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        if ((st.st_mode & S_IWUSR) == 0) refuse("it is read-only");
        replacing = true;
    } else if (errno != ENOENT) {
        cannot(errno);
    }
    // A new name beside the file, created exclusively (never an existing file or link).
    std::string prefix =
        "." + base_ + ".velkctl-" + std::to_string(static_cast<long>(getpid())) + "-";
    // Only a name already taken moves on to the next number; another error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = prefix + std::to_string(attempt);
        fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // errno is saved before other calls can change it, and temp_ is emptied so that fail does
        // not unlink a file this object did not create.
        int saved = errno;
        temp_.clear();
        cannot(saved);
    }
    // The file that is replaced keeps its mode and group (its owner is this user already).
    if (replacing) {
        // Unlike the mode given at creation, this one is not narrowed by the umask.
        if (fchmod(fd_, st.st_mode & 07777) != 0) cannot(errno);
        // Outside the file's group the new file keeps ours; that is no reason to fail.
        if (fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) cannot(errno);
    }
}

// A name left in temp_ means the file was never put in place.
OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlinkat(dir_fd_, temp_.c_str(), 0);
    if (dir_fd_ >= 0) close(dir_fd_);
}

bool OutputFile::write_stream(const std::string& text, std::string& error) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text; the next pass goes on after the bytes it took.
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::commit(const std::string& text, std::string& error) {
    if (path_ == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0;
    }
    if (fifo_) {
        // Without a reader the open fails at once: wait a bounded time for one to come.
        for (int waited = 0; fd_ < 0; waited += 50) {
            fd_ = openat(dir_fd_, base_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ >= 0) break;
            // waited counts the pauses: after 200 of 50 ms it reaches 10000 and the next failed
            // open gives up. Errors other than ENXIO end the wait immediately.
            if (errno != ENXIO || waited >= kFifoWaitMs) {
                error = "cannot write " + path_ + ": " +
                        (errno == ENXIO ? "nobody reads the FIFO" : std::strerror(errno));
                return false;
            }
            usleep(50 * 1000);
        }
        struct stat st;
        // The name may have come to mean something else since the constructor looked, so the
        // opened file is checked before any text goes out.
        if (fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            error = "will not write " + path_ + ": it is no longer a FIFO";
            return false;
        }
        // Back to blocking writes: with a full pipe, a non-blocking write would return EAGAIN,
        // which write_stream treats as a failure.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return write_stream(text, error);
    }
    if (!write_stream(text, error)) return false;
    // close can report a late write error, so it comes before the rename, while the old file is
    // still in place. fd_ is reset even on failure, so the destructor does not close the number
    // again.
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0 || renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The temporary name no longer exists; clearing it leaves the destructor nothing to unlink.
    temp_.clear();
    return true;
}

#endif

}  // namespace velkctl
