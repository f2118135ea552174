// What every test process needs around it: a private namespace for named objects, so that
// tests running side by side never see each other's channels, and scratch directories.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velk::test {

// Waits, generously, until `done` holds.
bool eventually(const std::function<bool()>& done, int timeout_ms = 20000);

// Sets VELKCOM_NAMESPACE to a name no other process uses and returns it.
std::string use_private_namespace();

// A directory that exists for the object's lifetime, removed with its files afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory and returns its full path.
    std::string write_file(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// The whole of a file as it is now; empty when it cannot be read.
std::string read_text(const std::string& path);

// This process's descriptors that lead to `path`, also once its node is gone ("(deleted)").
std::vector<int> descriptors_of(const std::string& path);

// A tmpfs mounted at `where` (an empty directory) with the given options, in a mount namespace
// of this test process's own, so that it vanishes with the process whatever becomes of the
// test; unmounted with the object. Needs root: why_not() says why it could not be had.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::string& where, const std::string& options);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    // nullptr once mounted.
    const char* why_not() const { return mounted_ ? nullptr : why_not_; }

private:
    std::string where_;
    bool mounted_ = false;
    const char* why_not_ = "";
};

// The directory that holds the test executables (for helper programs built beside them).
std::string executable_dir();

// A copy of a program built here and of the library it links, in a directory that every user
// may read but only we may change, for tests that run the program as a second user: the build
// tree itself may sit where that user cannot reach (a checkout in a private directory). Run the
// copy with LD_LIBRARY_PATH set to dir(). Removed with the object.
class SharedProgramCopy {
public:
    explicit SharedProgramCopy(const std::string& program);
    ~SharedProgramCopy();
    SharedProgramCopy(const SharedProgramCopy&) = delete;
    SharedProgramCopy& operator=(const SharedProgramCopy&) = delete;
    const std::string& dir() const { return dir_; }
    const std::string& program() const { return program_; }

private:
    std::string dir_;
    std::string program_;
};

}  // namespace velk::test
