// Table blocks in text files: one "address value" pair per line, '#' starts a comment. The
// addresses of a point are its entries' offsets. A block holds at most 32 entries.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velkctl {

struct TableEntry {
    int32_t address;
    int32_t value;
};

constexpr size_t kTableEntries = 32;

// A point's entries are addressed from kPointBase on; its offsets must stay inside 32 bits.
constexpr int32_t kPointBase = 1024;
constexpr int32_t max_table_address(bool point) {
    return point ? INT32_MAX - kPointBase : INT32_MAX;
}

// Reads the entries; a malformed line throws a UsageError naming `name` and the line number.
// Addresses run from 0 to max_address, each at most once.
std::vector<TableEntry> read_table(std::istream& in, const std::string& name, int32_t max_address);
// The same from a regular file or a FIFO: at most kMaxTableFileSize bytes and lines of at most
// kMaxTableLine characters (a longer one fails with its number); a FIFO that gives nothing for
// kFifoWaitMs fails. Anything else (a device, a directory) is refused.
std::vector<TableEntry> read_table_file(const std::string& path, int32_t max_address);

constexpr size_t kMaxTableFileSize = 64 * 1024;
constexpr size_t kMaxTableLine = 1024;
constexpr int kFifoWaitMs = 10000;

std::string format_table(const std::vector<TableEntry>& entries, const std::string& heading);

// The 64-entry block of the library: addresses in 0..31 (-1 skips), values in 32..63.
void fill_block(const std::vector<TableEntry>& entries, int32_t* block);

// Where a table read goes. A regular file of the user's is replaced only once the output is
// complete (written to a new file beside it, given the old file's owner and mode, renamed over
// it), so that a failed run leaves the old file; a new file is made the same way. A FIFO and
// "-" (stdout) get the text as a stream. Anything else at the path is refused before anything
// is sent to a drive: a symbolic link (never followed), a device, a directory, a socket, a file
// of another user, a read-only file.
class OutputFile {
public:
    // Throws a UsageError, saying why, when the path is refused or nothing can be made there.
    explicit OutputFile(const std::string& path);
    ~OutputFile();  // removes the new file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes the text and puts the file in place; false with `error` set on failure.
    bool commit(const std::string& text, std::string& error);

private:
    bool write_stream(const std::string& text, std::string& error);

    std::string path_;
    std::string base_;
    std::string temp_;
    // The directory and the FIFO are POSIX's; Windows writes only regular files.
    [[maybe_unused]] int dir_fd_ = -1;
    int fd_ = -1;
    [[maybe_unused]] bool fifo_ = false;
};

}  // namespace velkctl
