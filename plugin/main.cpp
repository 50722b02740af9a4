#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "check.h"
#include "host_probe.h"

namespace {

// The line for a check the budget ended, written ahead: a signal handler may only write().
char* out_of_time = nullptr;
std::size_t out_of_time_length = 0;

void on_alarm(int) {
  // One write of the whole line, then the state: nothing else may run here.
  if (::write(STDOUT_FILENO, out_of_time, out_of_time_length) < 0) {}
  ::_exit(netchk::plugin::state_unknown);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not kill us before the exit status is set.
  std::signal(SIGPIPE, SIG_IGN);
  const netchk::plugin::parsed p = netchk::plugin::parse(argc, argv);
  // The probe keeps to its deadline, but a lookup on the main thread (no
  // thread could be started) keeps the C library's own: the budget still
  // ends the check, with a line of its own, before the monitoring system kills it.
  // One write at exit, however long the host: the line is whole in the
  // monitoring system's pipe. Where memory is short, stdio's own buffer.
  const std::size_t size = netchk::plugin::longest_line(p);
  static char line[4096];
  char* buffer = size <= sizeof line ? line : static_cast<char*>(std::malloc(size));
  if (buffer != nullptr) std::setvbuf(stdout, buffer, _IOFBF, buffer == line ? sizeof line : size);
  if (p.what == netchk::plugin::parsed::check && (out_of_time = static_cast<char*>(std::malloc(size))) != nullptr) {
    if (std::FILE* f = fmemopen(out_of_time, size, "w"); f != nullptr) {
      netchk::plugin::write_out_of_time(p.o, f);
      const long written = std::ftell(f);
      std::fclose(f);
      out_of_time_length = written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    if (out_of_time_length > 0) {
      std::signal(SIGALRM, on_alarm);
      ::alarm(p.o.budget_s);
    }
  }
  const int state = netchk::plugin::run(p, netchk::host_series, stdout);
  ::alarm(0);  // the line is ready: no second one
  netchk::end_probe();
  return state;
}
