// Keeping the standard descriptors standard.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "host_probe.h"

namespace netchk {

void hold_standard_streams() {
  // Started with one closed, the next file opened would get its number: a
  // socket of the resolver on 1, and our report would go to the name server.
  // One poll tells all three apart: a closed descriptor reports POLLNVAL.
  pollfd fds[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(fds, 3, 0) <= 0) return;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) == 0) continue;
    // open() takes the lowest free number, which is this one. In a root without
    // /dev, a handle on the root directory holds the number as well: writes to
    // it fail, as they would to a closed stream, and nothing else can take it.
    if (::open("/dev/null", O_RDWR) < 0) ::open("/", O_PATH);
  }
}

line_out::line_out(std::size_t longest) {
  data_ = longest <= sizeof small_ ? small_ : static_cast<char*>(std::malloc(longest));
  if (data_ == nullptr) return;
  size_ = data_ == small_ ? sizeof small_ : longest;
  file_ = ::fmemopen(data_, size_, "w");
}

line_out::~line_out() {
  if (file_ != nullptr) std::fclose(file_);
  if (data_ != small_) std::free(data_);
}

std::FILE* line_out::stream() const { return file_ != nullptr ? file_ : stdout; }

void line_out::seal() const { std::fflush(stream()); }

void line_out::send() const {
  if (file_ == nullptr) return;  // stdout's own buffer goes out at exit
  // The stream's position is what it holds once flushed; ftell only reads it.
  const long held = std::ftell(file_);
  const char* at = data_;
  std::size_t left = held > 0 ? static_cast<std::size_t>(held) : 0;
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, left);
    // Interrupted before anything went out: the same call again. A short write
    // (a pipe that took part of it) goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or full: the line is lost, the status stands
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace netchk
