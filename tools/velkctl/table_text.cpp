/*
 * Each chunk is checked in full before it is kept; line number and length carry over between
 * calls, so a line split across two chunks is still measured whole.
 */
#include "table_text.h"

#include "table_file.h"

namespace velkctl {

bool TableTextReader::add(const char* chunk, size_t size, std::string& error) {
    // Refusing before the append keeps text_ within the bound.
    if (text_.size() + size > kMaxTableFileSize) {
        error = path_ + ":" + std::to_string(line_) + ": file larger than " +
                std::to_string(kMaxTableFileSize / 1024) + " KiB";
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        if (chunk[i] == '\n') {
            ++line_;
            line_length_ = 0;
        } else if (++line_length_ > kMaxTableLine) {
            error = path_ + ":" + std::to_string(line_) + ": line longer than " +
                    std::to_string(kMaxTableLine) + " characters";
            return false;
        }
    }
    text_.append(chunk, size);
    return true;
}

}  // namespace velkctl
