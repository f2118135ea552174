// What every test process needs around it: a private namespace for named objects, so that
// tests running side by side never see each other's channels, and scratch directories.
#pragma once

#include <string>

namespace velk::test {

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

// The directory that holds the test executables (for helper programs built beside them).
std::string executable_dir();

}  // namespace velk::test
