/*
 * Guards the files a run uses and reports write failures. Files are identified by device and inode
 * as well as by path, because a path can be renamed or linked while a descriptor keeps naming the
 * same file. The lock depends on this: acquire() locks the open file, then confirms that the path
 * still leads to it, and the destructor confirms it again before removing anything. OutputFile
 * keeps its first error until close() reports it.
 */
#include "board/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace board {

namespace {

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open on `fd`.
bool names(const std::string &path, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

}  // namespace

bool FileLock::acquire(const std::string &path, const std::string &what, std::string &error) {
  // Another round is needed when the file appeared or was replaced between two steps; the limit
  // stops an endless chase.
  for (int attempt = 0; attempt < 10; attempt++) {
    bool created = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // O_EXCL makes the call fail if the file exists by now, so created is true only for a file
      // made here, the only kind the destructor may remove.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another run made it first
      created = fd >= 0;
    }
    if (fd < 0) {
      error = "cannot open the " + what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      error = "the " + what + " " + path + " is a directory";
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close() may change errno.
      const int e = errno;
      ::close(fd);
      error = e == EWOULDBLOCK ? "the " + what + " " + path + " is in use by another run"
                               : "cannot lock the " + what + " " + path + ": " + std::strerror(e);
      return false;
    }
    // A run that ended in the meantime may have renamed its new file over the one opened
    // here, or removed the empty file it had made: then the lock guards nothing.
    if (names(path, fd)) {
      // The descriptor stays open because closing it would release the lock.
      fd_ = fd;
      path_ = path;
      created_ = created;
      return true;
    }
    ::close(fd);
  }
  error = "cannot lock the " + what + " " + path + ": it keeps being replaced";
  return false;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  struct stat st;
  // Unlinks while the lock is still held, and only a file that this object made, that is still
  // empty and that the path still names.
  if (created_ && ::fstat(fd_, &st) == 0 && st.st_size == 0 && names(path_, fd_)) ::unlink(path_.c_str());
  ::close(fd_);
}

bool check_distinct_outputs(const std::vector<OutputPath> &outputs, std::string &error) {
  struct Key {
    std::string canonical;
    bool exists;
    struct stat st;
  };
  std::vector<Key> keys;
  for (const auto &o : outputs) {
    Key k;
    std::error_code ec;
    std::filesystem::path c = std::filesystem::absolute(o.path, ec);
    // Resolves links in the part of the path that exists and accepts a missing rest, as an output
    // may not exist yet.
    if (!ec) c = std::filesystem::weakly_canonical(c, ec);
    k.canonical = ec ? o.path : c.lexically_normal().string();
    k.exists = ::stat(o.path.c_str(), &k.st) == 0;
    keys.push_back(k);
  }
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i].exists && S_ISCHR(keys[i].st.st_mode)) continue;
    for (size_t j = i + 1; j < keys.size(); j++) {
      // The second test catches hard links, whose paths differ although the file is one.
      if (keys[i].canonical == keys[j].canonical ||
          (keys[i].exists && keys[j].exists && same_file(keys[i].st, keys[j].st))) {
        error = outputs[i].option + " " + outputs[i].path + " and " + outputs[j].option + " " + outputs[j].path +
                " name the same file; each output needs a file of its own";
        return false;
      }
    }
  }
  return true;
}

bool check_writable(const std::string &path, bool renamed, bool &exists, std::string &reason) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  // A missing file is fine, since it can be created; other errors, such as a folder that may not
  // be searched, are final.
  if (!exists && errno != ENOENT) {
    reason = std::strerror(errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    exists = false;  // no file to leave as it was
    reason = std::strerror(EISDIR);
    return false;
  }
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  // Writing in place needs no rights on the folder.
  if (exists && !renamed) return true;
  // The folder that gets the new file: that of the file a link names, for a rename.
  std::string target = path;
  if (exists) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) target = real.string();
  }
  const size_t slash = target.rfind('/');
  // For example, "out.bin" gives ".", "/out.bin" gives "/" and "a/b/out.bin" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat dst;
  int err = 0;
  if (::stat(dir.c_str(), &dst) != 0) err = errno;
  else if (!S_ISDIR(dst.st_mode)) err = ENOTDIR;
  else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  if (err) {
    reason = "the folder " + dir + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// Opening empties an existing file at once. A failure is kept for close() to report, and writes
// until then do nothing.
OutputFile::OutputFile(const std::string &path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
  if (!f_) errno_ = errno;
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
}

void OutputFile::write(const void *data, size_t len) {
  if (!f_ || errno_ || len == 0) return;
  // A short write stops all later ones, so the reported error is the first.
  if (std::fwrite(data, 1, len, f_) != len) errno_ = errno ? errno : EIO;
}

bool OutputFile::close(std::string &error) {
  if (f_) {
    // Buffered data may reach the file only here, so a full disk can first show up now. An earlier
    // error takes precedence, and clearing f_ keeps the destructor from closing twice.
    if (std::fclose(f_) != 0 && !errno_) errno_ = errno ? errno : EIO;
    f_ = nullptr;
  }
  if (errno_) {
    error = "cannot write " + path_ + ": " + std::strerror(errno_);
    return false;
  }
  return true;
}

}  // namespace board
