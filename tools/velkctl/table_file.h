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

// Reads the entries; a malformed line throws a UsageError naming `name` and the line number.
// Addresses run from 0 to max_address, each at most once.
std::vector<TableEntry> read_table(std::istream& in, const std::string& name, int32_t max_address);
std::vector<TableEntry> read_table_file(const std::string& path, int32_t max_address);

std::string format_table(const std::vector<TableEntry>& entries, const std::string& heading);

// The 64-entry block of the library: addresses in 0..31 (-1 skips), values in 32..63.
void fill_block(const std::vector<TableEntry>& entries, int32_t* block);

// Output that replaces its file only once complete: written to a new file beside it, then
// renamed over it, so that a failed run leaves the old file and a link at the path is
// replaced, not followed. "-" is stdout.
class OutputFile {
public:
    // Throws a UsageError when the file cannot be created there.
    explicit OutputFile(const std::string& path);
    ~OutputFile();  // removes the new file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes the text and puts the file in place; false with `error` set on failure.
    bool commit(const std::string& text, std::string& error);

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace velkctl
