// A table file's text, taken in chunk by chunk as the system reads it, within the bounds of a
// table file: at most kMaxTableFileSize bytes, lines of at most kMaxTableLine characters. The
// reading itself (and how long to wait for it) is each system's.
#pragma once

#include <cstddef>
#include <string>

namespace velkctl {

class TableTextReader {
public:
    explicit TableTextReader(const std::string& path) : path_(path) {}

    // Appends a chunk; false, with `error` naming the file and the line, once a bound is passed.
    bool add(const char* chunk, size_t size, std::string& error);

    const std::string& text() const { return text_; }

private:
    std::string path_;
    std::string text_;
    size_t line_length_ = 0;
    int line_ = 1;
};

// The bounded text of the table file at path (table_file.cpp on POSIX, table_file_win32.cpp on
// Windows); a UsageError saying why when it cannot be read.
std::string read_bounded(const std::string& path);

}  // namespace velkctl
