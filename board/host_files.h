// The host files of a board run: the locks on the flash file and the card files, the check
// that no two outputs share a file nor an output an input, the write-backs a killed run
// left, and output files whose every write is checked.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace board {

// An exclusive lock on a file the run reads and writes (the flash file, a card's backing
// file) for the whole run, taken on the file itself (flock), so that a second run on the
// same file is refused at once. A missing file is created empty to carry the lock (the
// models read an empty file as a new chip or card), where a symbolic link names it if
// the path is a link to no file; if it is still that empty file when the lock goes, it is
// removed again.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // False with a message when the file cannot be opened or another run holds it; what
  // names the file in the message ("flash file").
  bool acquire(const std::string &path, const std::string &what, std::string &error);

 private:
  int fd_ = -1;
  std::string path_;
  std::string created_;  // the file made for the lock, if one was
};

// The file that `path` names once its symbolic links are followed: `path` itself unless it
// is a link, else the last name of its chain of links, whether or not that exists (a
// relative link is taken from the link's folder).
std::string link_target(const std::string &path);

struct OutputPath {
  std::string option;  // for the message, e.g. "--dump"
  std::string path;
};
// False with a message when two outputs name one file: the same path once made absolute
// and rid of symbolic links, or one existing file under two names; or when an output is
// one of the inputs (the program, the console input) under any name. An input "-" is
// standard input. Character devices (/dev/null) may take any number of them.
bool check_distinct_outputs(const std::vector<OutputPath> &outputs, const std::vector<OutputPath> &inputs,
                            std::string &error);

// Whether this process may write the output `path`, asked before the run so that a
// refusal changes nothing. The file, where it exists, must be writable and no directory;
// its folder must exist and be writable where the file is still to be made, or where a
// new file replaces it by a rename (`renamed`: the flash file's write-back, next to the
// file a symbolic link names). Decided by the effective ids, as the kernel decides the
// writes themselves (root may write a read-only file). False with the reason in `reason`
// ("Permission denied", or "the folder D: No such file or directory"); `exists` tells
// whether a file (not a directory) was found. For a symbolic link to no file, the folder
// that counts is that of the file the link names.
bool check_writable(const std::string &path, bool renamed, bool &exists, std::string &reason);

// Removes the new files of write-backs of the flash file `path` that never finished (a
// run killed while it wrote): regular files named as NandChip::save_file names them,
// PATH.tmp-PID or PATH.tmp-PID-N, in the folder of the file a link names, whose process
// no longer exists. The caller holds the file's lock, so no write-back of it can be under
// way; a file of this process's own id is therefore left over too. Returns the paths
// removed.
std::vector<std::string> remove_unfinished_write_backs(const std::string &path);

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
