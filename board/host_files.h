// The host files of a board run: the locks on the flash file and the card files, the check
// that no two outputs share a file nor an output an input, the write-backs a killed run
// left, and output files whose every write is checked; and the stop signals, which end any
// wait for a reader.
#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

// SIGINT, SIGTERM, SIGHUP, and SIGPIPE (a reader that went away), caught for the board's
// whole life. The handler notes the signal; no call is restarted after it, and a write
// that waits for its reader (write_all) ends at it. A file-size limit makes a write fail
// instead of ending the program.
void catch_stop_signals();
sigset_t stop_signal_set();
// The number of the last stop signal, 0 while none has come: the run polls it.
const volatile std::sig_atomic_t *stop_signal();

// Whether a write to the open file `fd` can wait for a reader: a pipe, a terminal, a
// socket, any file but a regular one.
bool may_wait(int fd);
// Writes the whole of `data` to `fd`. Where a write may wait (may_wait), a stop signal
// that comes during this call ends it with EINTR, and how much went out is unknown; a
// regular file is written whole whatever comes. 0 once everything went out, else the errno.
int write_all(int fd, const void *data, size_t len, bool wait_ends_at_signal);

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

struct OutputPath {
  std::string option;  // for the message, e.g. "--dump"
  std::string path;
  int fd = -1;  // an output open already (standard output): its file, where it is a regular one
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

// The new files of write-backs of the flash file `path` that never finished (a run killed
// while it wrote), found by the names sim::NandChip::save_file gives them
// (sim::write_back_name) in the folder of the file a link names, with a pid no larger than
// the kernel's pid_max whose process no longer exists, and regular files. The caller holds
// the file's lock, so no write-back of it can be under way; a file of this process's own
// id is therefore left over too. Those no larger than the chip's file (`chip_bytes`) are
// removed, but for one of its size beside a flash file with other names: it may hold the
// only whole copy of the chip (a write-back in place cut short) and is kept. A larger one
// is no write-back's.
struct LeftWriteBacks {
  std::vector<std::string> removed, whole;  // paths
};
LeftWriteBacks remove_unfinished_write_backs(const std::string &path, uint64_t chip_bytes);

// A file written from scratch: a regular file or a character device, which is refused where
// it is neither (a FIFO would wait for its reader). A write that waits (a terminal) ends at
// a stop signal. The first failing write, or the close, is reported by close().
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
  int fd_ = -1;
  bool may_wait_ = false;
  int errno_ = 0;
  bool wrong_kind_ = false;
  int cut_by_ = 0;  // the stop signal that ended a write
};

// Whether `st` is a file that an output other than the chip's and the cards' may be.
bool output_kind_ok(const struct stat &st);

}  // namespace board
