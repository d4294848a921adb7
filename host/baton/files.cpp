#include "host/baton/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/baton/cli.h"

namespace baton::cli {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what, int error) {
  throw InputError(path + ": " + what + ": " + std::strerror(error));
}

// Closes the descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte; false, with errno set, when the descriptor refuses one.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  uint64_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<uint64_t>(put);
  }
  return true;
}

// What an output path leads to.  `descriptor` >= 0: the path names one of
// this process's open descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1),
// which is written to as it stands, whatever it writes to: replacing the
// file behind a redirected standard output would leave the shell's
// descriptor on a file no longer there, with the command's own report.
struct Target {
  std::string path;
  int descriptor = -1;
};

constexpr int kMostLinks = 40;  // as many as the system follows itself

// A descriptor's number as the name in a descriptor folder, or -1.
int DescriptorNamed(const std::string& name) {
  if (name.empty() || name.size() > 9) return -1;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
  }
  return std::stoi(name);
}

// The file that an output path leads to, symbolic links followed one by
// one, so that the rename replaces that file and not a link to it, also
// when it does not exist yet (a link that leads nowhere creates the file
// it names).  Two spellings of one file ("o", "./o", a link to o) give the
// same target.
Target ResolvedTarget(const std::string& path) {
  if (path == kStandardStream) return {path, 1};
  const std::string descriptors = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::string at = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    const size_t slash = at.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    // A folder that is not there: creating the temporary file says so.
    if (resolved == nullptr) return {at};
    const std::string where(resolved);
    std::free(resolved);
    if (where == descriptors && DescriptorNamed(name) >= 0) return {at, DescriptorNamed(name)};
    const std::string candidate = where + (where.back() == '/' ? "" : "/") + name;
    std::string link(4096, '\0');
    const ssize_t length = ::readlink(candidate.c_str(), link.data(), link.size());
    // Not a link: a file, a folder, a device, or nothing yet.
    if (length < 0) return {candidate};
    link.resize(static_cast<size_t>(length));
    at = link.front() == '/' ? link : where + "/" + link;
  }
  Fail(path, "cannot follow its links", ELOOP);
}

// What an output's target is now.  A device, pipe or terminal (/dev/null,
// a FIFO) cannot be replaced: a rename would put a plain file in its
// place, so it gets the bytes as they are, and so does an open descriptor.
enum class TargetKind { kFileOrNothing, kFolder, kDevice };

TargetKind KindOf(const Target& target) {
  if (target.descriptor >= 0) return TargetKind::kDevice;
  struct stat status {};
  if (::stat(target.path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return TargetKind::kFileOrNothing;
  return S_ISDIR(status.st_mode) ? TargetKind::kFolder : TargetKind::kDevice;
}

void WriteDevice(const std::string& path, const Target& target, std::span<const uint8_t> bytes) {
  if (target.descriptor >= 0) {
    // What the command printed before goes out before these bytes.
    std::fflush(nullptr);
    if (!WriteAll(target.descriptor, bytes)) Fail(path, "cannot write", errno);
    return;
  }
  Descriptor device(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
  if (device.get() < 0) Fail(path, "cannot open", errno);
  if (!WriteAll(device.get(), bytes)) Fail(path, "cannot write", errno);
}

// mkstemp creates the file for its owner only.  A file that replaces one
// keeps that file's permissions, as an edit in place would, and like one
// loses its set-user-ID and set-group-ID bits: they were granted to the old
// contents, not to these.  A new file gets the permissions an ordinary new
// file would get.
mode_t OutputMode(const std::string& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return status.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `bytes` to a new file beside `target`, every byte on disk, and
// returns its name; on failure nothing is left behind.
std::string WriteTemporary(const std::string& path, const std::string& target, std::span<const uint8_t> bytes) {
  std::string temporary = target + ".XXXXXX";
  Descriptor file(::mkstemp(temporary.data()));
  if (file.get() < 0) Fail(path, "cannot create a file beside it", errno);
  auto abandon = [&](const std::string& what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail(path, what, error);
  };
  if (!WriteAll(file.get(), bytes)) abandon("cannot write");
  if (::fchmod(file.get(), OutputMode(target)) != 0) abandon("cannot set permissions");
  if (::fsync(file.get()) != 0) abandon("cannot write");
  if (::close(file.release()) != 0) abandon("cannot write");
  return temporary;
}

// An output on its way: its temporary file (empty for a device).
struct Staged {
  const Output* output;
  Target target;
  std::string temporary;
};

}  // namespace

bool IsStandardOutput(const std::string& path) {
  const Target target = ResolvedTarget(path);
  if (target.descriptor >= 0) return target.descriptor == 1;
  struct stat output {};
  struct stat standard {};
  return ::stat(target.path.c_str(), &output) == 0 && ::fstat(1, &standard) == 0 &&
         output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
}

InputFile::InputFile(const std::string& path) : path_(InputName(path)) {
  if (path == kStandardStream) {
    fd_ = 0;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(path_, "cannot open", errno);
    owned_ = true;
  }
  // The destructor does not run for a constructor that throws.
  struct stat status {};
  const bool known = ::fstat(fd_, &status) == 0;
  const int error = errno;
  if (!known || S_ISDIR(status.st_mode)) {
    if (owned_) ::close(fd_);
    if (!known) Fail(path_, "cannot read", error);
    throw InputError(path_ + ": is a directory, not a file");
  }
  regular_ = S_ISREG(status.st_mode);
  reported_ = regular_ ? static_cast<uint64_t>(status.st_size) : 0;
}

InputFile::~InputFile() {
  if (owned_) ::close(fd_);
}

void InputFile::ReadUpTo(std::vector<uint8_t>& bytes, uint64_t count) {
  while (!ended_ && bytes.size() < count) {
    const uint64_t done = bytes.size();
    // Grows by doubling, not by `count`: what a pipe holds is not known
    // until it ends, and a large bound must not cost its memory up front.
    bytes.resize(std::min(count, std::max<uint64_t>({2 * done, done + 1, 65536})));
    const ssize_t got = ::read(fd_, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      bytes.resize(done);
      continue;
    }
    if (got < 0) {
      const int error = errno;
      bytes.resize(done);
      Fail(path_, "cannot read", error);
    }
    bytes.resize(done + static_cast<uint64_t>(got));
    if (got == 0) ended_ = true;
  }
}

void InputFile::ReadToEnd(std::vector<uint8_t>& bytes, uint64_t limit) {
  if (reported_ > limit) {
    throw InputError(path_ + ": " + std::to_string(reported_) + " bytes, more than the " + std::to_string(limit) +
                     " this command accepts");
  }
  // The size a file reports is only where reading starts: the kernel's own
  // files (under /proc and /sys) report 0 or a whole page whatever they
  // hold, and a file can grow or shrink while it is read.  Its content is
  // what the reads give up to the end of the file, held to `limit` too:
  // one byte past it is read to tell a file of exactly `limit` bytes apart.
  bytes.reserve(std::min<uint64_t>(limit, reported_) + 1);
  ReadUpTo(bytes, limit == UINT64_MAX ? limit : limit + 1);
  if (bytes.size() > limit) {
    throw InputError(path_ + ": more than the " + std::to_string(limit) + " bytes this command accepts");
  }
}

std::vector<uint8_t> ReadFile(const std::string& path, uint64_t limit) {
  InputFile input(path);
  std::vector<uint8_t> bytes;
  input.ReadToEnd(bytes, limit);
  return bytes;
}

void WriteFilesAtomically(std::span<const Output> outputs) {
  std::vector<Staged> staged;
  // Every temporary file that has not been renamed yet goes on failure.
  auto discard = [&](size_t from) {
    for (size_t k = from; k < staged.size(); ++k) {
      if (!staged[k].temporary.empty()) ::unlink(staged[k].temporary.c_str());
    }
  };
  try {
    for (const Output& output : outputs) {
      Staged next{&output, ResolvedTarget(output.path), ""};
      const TargetKind kind = KindOf(next.target);
      // Found now rather than by the rename, when other outputs may be in place already.
      if (kind == TargetKind::kFolder) Fail(output.path, "cannot replace", EISDIR);
      for (const Staged& earlier : staged) {
        const bool same_descriptor = next.target.descriptor >= 0 && earlier.target.descriptor == next.target.descriptor;
        const bool same_file = kind != TargetKind::kDevice && earlier.target.path == next.target.path;
        if (same_descriptor || same_file) {
          throw UsageError(earlier.output->path + " and " + output.path + " are the same file; each output needs its own");
        }
      }
      if (kind != TargetKind::kDevice) next.temporary = WriteTemporary(output.path, next.target.path, output.bytes);
      staged.push_back(std::move(next));
    }
    for (const Staged& each : staged) {
      if (each.temporary.empty()) WriteDevice(each.output->path, each.target, each.output->bytes);
    }
  } catch (...) {
    discard(0);
    throw;
  }
  for (size_t k = 0; k < staged.size(); ++k) {
    if (staged[k].temporary.empty()) continue;
    if (::rename(staged[k].temporary.c_str(), staged[k].target.path.c_str()) != 0) {
      const int error = errno;
      discard(k);
      Fail(staged[k].output->path, "cannot replace", error);
    }
  }
}

}  // namespace baton::cli
