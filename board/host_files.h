// The host files of a board run: the lock on the flash file, the check that no two outputs
// share a file, and output files whose every write is checked.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace board {

// An exclusive lock on the flash file for the whole run, taken on the file itself (flock),
// so that a second run on the same file is refused at once. A missing file is created
// empty to carry the lock (the chip model reads an empty file as a new chip); if it is
// still that empty file when the lock goes, it is removed again.
class FlashLock {
 public:
  FlashLock() = default;
  ~FlashLock();
  FlashLock(const FlashLock &) = delete;
  FlashLock &operator=(const FlashLock &) = delete;

  // False with a message when the file cannot be opened or another run holds it.
  bool acquire(const std::string &path, std::string &error);

 private:
  int fd_ = -1;
  std::string path_;
  bool created_ = false;
};

struct OutputPath {
  std::string option;  // for the message, e.g. "--dump"
  std::string path;
};
// False with a message when two outputs name one file: the same path once made absolute
// and rid of symbolic links, or one existing file under two names. Character devices
// (/dev/null) may take any number of outputs.
bool check_distinct_outputs(const std::vector<OutputPath> &outputs, std::string &error);

// A file written from scratch. The first failing write or the close is reported by close().
class OutputFile {
 public:
  explicit OutputFile(const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(const void *data, size_t len);
  bool close(std::string &error);

 private:
  std::string path_;
  std::FILE *f_ = nullptr;
  int errno_ = 0;
};

}  // namespace board
