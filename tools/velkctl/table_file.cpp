#include "table_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "host.h"

namespace velkctl {

std::vector<TableEntry> read_table(std::istream& in, const std::string& name, int32_t max_address) {
    std::vector<TableEntry> entries;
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
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].address == address)
                throw UsageError(where() + "address " + address_text + " already given on line " +
                                 std::to_string(line_of[i]));
        }
        if (entries.size() == kTableEntries)
            throw UsageError(where() + "more than " + std::to_string(kTableEntries) +
                             " entries (a table block holds " + std::to_string(kTableEntries) +
                             ")");
        entries.push_back(
            {static_cast<int32_t>(address), static_cast<int32_t>(static_cast<uint32_t>(value))});
        line_of.push_back(number);
    }
    if (in.bad()) throw UsageError(name + ": read error");
    if (entries.empty()) throw UsageError(name + ": no \"address value\" lines");
    return entries;
}

std::vector<TableEntry> read_table_file(const std::string& path, int32_t max_address) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    return read_table(in, path, max_address);
}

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

void fill_block(const std::vector<TableEntry>& entries, int32_t* block) {
    for (size_t i = 0; i < 64; ++i) block[i] = i < 32 ? -1 : 0;
    for (size_t i = 0; i < entries.size() && i < kTableEntries; ++i) {
        block[i] = entries[i].address;
        block[32 + i] = entries[i].value;
    }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path_ == "-") return;
    std::string dir = ".";
    size_t slash = path_.find_last_of(velk::host::kDirectoryEnds);
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        throw UsageError("bad output file \"" + path_ + "\"");
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw UsageError("cannot write " + path_ + ": it is a directory");
    // A new name beside the file, created exclusively (never an existing file or link) and
    // with the mode the umask gives new files.
    std::string prefix = (dir == "/" ? "" : dir) + "/." + base + ".velkctl-" +
                         std::to_string(velk::host::process_id()) + "-";
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = prefix + std::to_string(attempt);
        fd_ = velk::host::create_new(temp_);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        int saved = errno;
        temp_.clear();
        throw UsageError("cannot write " + path_ + ": " + std::strerror(saved));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
}

bool OutputFile::commit(const std::string& text, std::string& error) {
    if (path_ == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0 || !velk::host::replace_file(temp_, path_)) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

}  // namespace velkctl
