// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tovik::test {

// The kinds of file system node that are not regular files, for tests of
// destinations that a write must refuse.
enum class Node { kDirectory, kFifo, kSocket, kCharDevice };

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovik-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr) << std::strerror(errno);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself, and a name in it.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Creates a node of the given kind at file(name): a directory, a FIFO, a
  // bound Unix socket (closed again; the node stays) or a character device
  // with the numbers of /dev/null. False when the system refuses, as it does
  // a device node to a process without the privilege.
  bool make_node(const std::string& name, Node kind) const {
    const std::string path = file(name);
    switch (kind) {
      case Node::kDirectory: return ::mkdir(path.c_str(), 0755) == 0;
      case Node::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
      case Node::kCharDevice: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
      case Node::kSocket: {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
      }
    }
    return false;
  }

  // The file type bits of file(name), not following a final symbolic link;
  // 0 when nothing is there.
  mode_t type_of(const std::string& name) const {
    struct stat st;
    return ::lstat(file(name).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  }

 private:
  std::string path_;
};

}  // namespace tovik::test
