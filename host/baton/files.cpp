#include "host/baton/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// The file that an output path names, symbolic links followed, so that
// the rename replaces that file and not a link to it; the path itself when
// nothing is there yet.
std::string ResolvedTarget(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

}  // namespace

std::vector<uint8_t> ReadFile(const std::string& path, uint64_t limit) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) Fail(path, "cannot open", errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) Fail(path, "cannot read", errno);
  if (S_ISDIR(status.st_mode)) throw InputError(path + ": is a directory, not a file");
  if (!S_ISREG(status.st_mode)) throw InputError(path + ": is not a regular file");
  const auto size = static_cast<uint64_t>(status.st_size);
  if (size > limit) {
    throw InputError(path + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                     " this command accepts");
  }
  std::vector<uint8_t> bytes(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t got = ::read(file.get(), bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(path, "cannot read", errno);
    if (got == 0) throw InputError(path + ": file shrank while being read");
    done += static_cast<uint64_t>(got);
  }
  return bytes;
}

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string target = ResolvedTarget(path);
  // A device, pipe or terminal (/dev/null, /dev/stdout) cannot be replaced:
  // a rename would put a plain file in its place.  It gets the bytes as
  // they are.
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    Descriptor device(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (device.get() < 0) Fail(path, "cannot open", errno);
    if (!WriteAll(device.get(), bytes)) Fail(path, "cannot write", errno);
    return;
  }
  std::string temporary = target + ".XXXXXX";
  Descriptor file(::mkstemp(temporary.data()));
  if (file.get() < 0) Fail(path, "cannot create a file beside it", errno);
  auto abandon = [&](const std::string& what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail(path, what, error);
  };
  if (!WriteAll(file.get(), bytes)) abandon("cannot write");
  // mkstemp creates the file for its owner only; an output file gets the
  // permissions an ordinary new file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(file.get(), 0666 & ~mask) != 0) abandon("cannot set permissions");
  if (::fsync(file.get()) != 0) abandon("cannot write");
  if (::close(file.release()) != 0) abandon("cannot write");
  if (::rename(temporary.c_str(), target.c_str()) != 0) abandon("cannot replace");
}

}  // namespace baton::cli
