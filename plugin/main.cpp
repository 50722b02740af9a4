#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "check.h"
#include "host_probe.h"

namespace {

// The line for a check the budget ended, written ahead and flushed: a signal handler may only write().
const netchk::line_out* out_of_time = nullptr;

void on_alarm(int, siginfo_t* info, void*) {
  // Only the kernel's own timer ends a check so: any process of the user the
  // check runs as may send SIGALRM, and must not make it report.
  if (info == nullptr || info->si_code != SI_KERNEL) return;
  // The sockets first: an exiting process drops its memory before its descriptors.
  netchk::end_probe();
  out_of_time->send();
  ::_exit(netchk::plugin::state_unknown);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not kill us before the exit status is set.
  std::signal(SIGPIPE, SIG_IGN);
  const netchk::plugin::parsed p = netchk::plugin::parse(argc, argv);
  const netchk::line_out line(netchk::plugin::longest_line(p));
  // The probe keeps to its deadline, but a lookup on the main thread (no
  // thread could be started) keeps the C library's own: the budget still
  // ends the check, with a line of its own, before the monitoring system kills it.
  const netchk::line_out budget_line(netchk::plugin::longest_line(p));
  if (p.what == netchk::plugin::parsed::check && budget_line.stream() != stdout) {
    netchk::plugin::write_out_of_time(p.o, budget_line.stream());
    budget_line.seal();
    out_of_time = &budget_line;
    struct sigaction on_budget {};
    on_budget.sa_sigaction = on_alarm;
    on_budget.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(SIGALRM, &on_budget, nullptr);
    ::alarm(p.o.budget_s);
  }
  const int state = netchk::plugin::run(p, netchk::host_series, line.stream());
  // The line is ready: from here on no alarm, the kernel's or anyone's, writes a second one.
  std::signal(SIGALRM, SIG_IGN);
  ::alarm(0);
  netchk::end_probe();
  line.seal();
  line.send();
  return state;
}
