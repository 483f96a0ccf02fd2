#include "board/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace board {

namespace {

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open on `fd`.
bool names(const std::string &path, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string link_target(const std::string &path) {
  std::string p = path;
  // As many links as the kernel follows; a longer chain is left to fail as it does there.
  for (int i = 0; i < 40; i++) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;
    const std::string to(buf, static_cast<size_t>(n));
    p = to[0] == '/' || p.find('/') == std::string::npos ? to : p.substr(0, p.rfind('/') + 1) + to;
  }
  return p;
}

bool FileLock::acquire(const std::string &path, const std::string &what, std::string &error) {
  for (int attempt = 0; attempt < 10; attempt++) {
    bool created = false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_EXCL follows no link: a link to no file gets its file made where it points.
    const std::string made = fd < 0 && errno == ENOENT ? link_target(path) : "";
    if (!made.empty()) {
      fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another run made it first
      created = fd >= 0;
    }
    if (fd < 0) {
      error = "cannot open the " + what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = "the " + what + " " + path + (S_ISDIR(st.st_mode) ? " is a directory" : " is no regular file");
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      error = e == EWOULDBLOCK ? "the " + what + " " + path + " is in use by another run"
                               : "cannot lock the " + what + " " + path + ": " + std::strerror(e);
      return false;
    }
    // A run that ended in the meantime may have renamed its new file over the one opened
    // here, or removed the empty file it had made: then the lock guards nothing.
    if (names(path, fd)) {
      fd_ = fd;
      path_ = path;
      if (created) created_ = made;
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
  if (!created_.empty() && ::fstat(fd_, &st) == 0 && st.st_size == 0 && names(created_, fd_))
    ::unlink(created_.c_str());
  ::close(fd_);
}

bool check_distinct_outputs(const std::vector<OutputPath> &outputs, const std::vector<OutputPath> &inputs,
                            std::string &error) {
  struct Key {
    std::string canonical;
    bool exists;
    struct stat st;
  };
  auto key = [](const std::string &path, bool input) {
    Key k;
    std::error_code ec;
    // A link to no file names the file it would make.
    std::filesystem::path c = std::filesystem::absolute(link_target(path), ec);
    if (!ec) c = std::filesystem::weakly_canonical(c, ec);
    k.canonical = ec ? path : c.lexically_normal().string();
    k.exists = input && path == "-" ? ::fstat(0, &k.st) == 0 : ::stat(path.c_str(), &k.st) == 0;
    return k;
  };
  std::vector<Key> keys, input_keys;
  for (const auto &o : outputs) keys.push_back(key(o.path, false));
  for (const auto &in : inputs) input_keys.push_back(key(in.path, true));
  auto same = [&](const OutputPath &a, const OutputPath &b, const char *why) {
    error = a.option + " " + a.path + " and " + b.option + " " + b.path + " name the same file; " + why;
    return false;
  };
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i].exists && S_ISCHR(keys[i].st.st_mode)) continue;
    for (size_t j = i + 1; j < keys.size(); j++) {
      if (keys[i].canonical == keys[j].canonical ||
          (keys[i].exists && keys[j].exists && same_file(keys[i].st, keys[j].st)))
        return same(outputs[i], outputs[j], "each output needs a file of its own");
    }
    // An input that does not exist ends the run before any output is written.
    for (size_t j = 0; j < inputs.size(); j++) {
      if (input_keys[j].exists && keys[i].exists && same_file(input_keys[j].st, keys[i].st))
        return same(outputs[i], inputs[j], "an output may not overwrite an input");
    }
  }
  return true;
}

bool check_writable(const std::string &path, bool renamed, bool &exists, std::string &reason) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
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
  if (exists && !renamed) return true;
  // The folder that gets the new file: that of the file a link names, for a rename or a
  // link to no file, which gets its file where it points.
  std::string target = exists ? path : link_target(path);
  if (exists) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) target = real.string();
  }
  const std::string dir = folder_of(target);
  struct stat dst;
  int err = 0;
  if (::stat(dir.c_str(), &dst) != 0) err = errno;
  else if (!S_ISDIR(dst.st_mode)) err = ENOTDIR;
  else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  if (err) {
    reason = (exists || target == path ? "" : "it links to " + target + ", and ") + "the folder " + dir + ": " +
             std::strerror(err);
    return false;
  }
  return true;
}

std::vector<std::string> remove_unfinished_write_backs(const std::string &path) {
  // The name NandChip::save_file gives its new file: the file's own name (that of the
  // file a link names) with ".tmp-PID", "-N" added where that was taken.
  std::string lockfile = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) lockfile = link_target(path);
  const size_t slash = lockfile.rfind('/');
  const std::string dir = folder_of(lockfile);
  const std::string prefix = (slash == std::string::npos ? lockfile : lockfile.substr(slash + 1)) + ".tmp-";
  const std::string shown = slash == std::string::npos ? "" : lockfile.substr(0, slash + 1);
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> removed;
  for (const auto &name : names) {
    // PID, or PID-N: digits only, a pid the kernel could have given.
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const std::string pid_text = rest.substr(0, dash), n = dash == std::string::npos ? "1" : rest.substr(dash + 1);
    auto digits = [](const std::string &t) {
      return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(n) || pid_text[0] == '0' || n[0] == '0') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid != ::getpid() && !(::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    const std::string file = shown + name;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
  return removed;
}

OutputFile::OutputFile(const std::string &path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
  if (!f_) errno_ = errno;
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
}

void OutputFile::write(const void *data, size_t len) {
  if (!f_ || errno_ || len == 0) return;
  if (std::fwrite(data, 1, len, f_) != len) errno_ = errno ? errno : EIO;
}

bool OutputFile::close(std::string &error) {
  if (f_) {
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
