// A fresh folder under $TMPDIR for one test, removed with everything in it.
#pragma once

#include <string>

namespace remote::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes or reads a whole file; the test fails on error.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Makes a file of size zero bytes that holds no disk space (for transfers
// stopped long before their end); the test fails on error.
void make_sparse_file(const std::string& path, long long size);

}  // namespace remote::test
