// Table files on Windows: read within the same bounds as on Linux, written to a new file beside
// the named one that then takes its place. There are no FIFOs to wait for, and the checks a
// Windows user needs are those of the file's attributes.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli.h"
#include "table_file.h"

namespace velkctl {

namespace {

std::string read_bounded(const std::string& path) {
    // Text mode turns CR LF into a single '\n', so the limits on size and line length below count
    // converted characters, and a Ctrl-Z ends the input.
    int fd = _open(path.c_str(), _O_RDONLY | _O_TEXT);
    if (fd < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    struct _stat64 st = {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        throw UsageError("cannot read " + path + ": it is not a regular file");
    }
    std::string text;
    size_t line_length = 0;
    int line = 1;
    // No object owns the descriptor, so it is closed here before the throw.
    auto fail = [&](const std::string& why) {
        _close(fd);
        throw UsageError(why);
    };
    char chunk[4096];
    for (;;) {
        int n = _read(fd, chunk, sizeof chunk);
        if (n < 0) fail("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxTableFileSize)
            fail(path + ":" + std::to_string(line) + ": file larger than " +
                 std::to_string(kMaxTableFileSize / 1024) + " KiB");
        for (int i = 0; i < n; ++i) {
            // The count runs on from one chunk to the next and leaves out the line break itself.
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
    _close(fd);
    return text;
}

// The system's messages end in a period and a line break, trimmed here so that the text fits at
// the end of a longer message. A code without a message, say 12345, gives "error 12345".
std::string windows_error_text(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

}  // namespace

std::vector<TableEntry> read_table_file(const std::string& path, int32_t max_address) {
    std::istringstream in(read_bounded(path));
    return read_table(in, path, max_address);
}

// The throws need no clean-up: they all come before a temporary file has been created, and nothing
// after that throws.
OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path_ == "-") return;
    size_t slash = path_.find_last_of("/\\");
    // dir keeps its separator so the temporary name can be appended directly; a bare file name
    // gives an empty dir, meaning the current directory.
    std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The colon test refuses drive-relative names such as "C:out.txt" and names of alternate data
    // streams such as "out.txt:x".
    if (base_.empty() || base_ == "." || base_ == ".." || base_.find(':') != std::string::npos)
        throw UsageError("bad output file \"" + path_ + "\"");
    auto refuse = [&](const std::string& why) {
        throw UsageError("will not write " + path_ + ": " + why);
    };
    // A failed lookup is not an error here, since a new output file does not exist yet.
    DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) refuse("it is a directory");
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            refuse("it is a link (name the file itself, or - for standard output)");
        if (attributes & FILE_ATTRIBUTE_READONLY) refuse("it is read-only");
    }
    // A new name beside the file, created exclusively (never an existing file).
    std::string prefix =
        dir + "." + base_ + ".velkctl-" + std::to_string(static_cast<long>(_getpid())) + "-";
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = prefix + std::to_string(attempt);
        // Binary mode writes each '\n' as it is, without adding a carriage return.
        fd_ =
            _open(temp_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // temp_ is emptied because no file was made under that name; errno is saved first so the
        // message keeps the cause.
        int saved = errno;
        temp_.clear();
        throw UsageError("cannot write " + path_ + ": " + std::strerror(saved));
    }
}

// The descriptor is closed first because Windows would refuse to delete the file while it is open
// here.
OutputFile::~OutputFile() {
    if (fd_ >= 0) _close(fd_);
    if (!temp_.empty()) DeleteFileA(temp_.c_str());
}

bool OutputFile::write_stream(const std::string& text, std::string& error) {
    size_t done = 0;
    while (done < text.size()) {
        size_t left = text.size() - done;
        // _write takes an unsigned count and returns an int, so long text goes in pieces: 150000
        // bytes as 65536, 65536 and 18928 when each is taken whole.
        int n = _write(fd_, text.data() + done, static_cast<unsigned>(left > 65536 ? 65536 : left));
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
    if (!write_stream(text, error)) return false;
    // The file must be closed before it can be moved, and a write error reported by the close
    // leaves the old file untouched.
    int closed = _close(fd_);
    fd_ = -1;
    if (closed != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // Windows' rename refuses an existing target: this one replaces it.
    if (!MoveFileExA(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // MoveFileExA reports through GetLastError, not errno, hence the separate message
        // function.
        error = "cannot write " + path_ + ": " + windows_error_text(GetLastError());
        return false;
    }
    // From here the destructor has nothing to delete; after a failed move the name stays set and
    // the temporary file is removed.
    temp_.clear();
    return true;
}

}  // namespace velkctl
