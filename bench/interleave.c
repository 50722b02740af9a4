/* Times commands by turns: one run of each, round after round, so that a slow
   drift of the machine (clock speed, caches, other load) weighs on all of them
   alike instead of on whichever would run its block first. Each round runs
   them in an order of its own (shuffled, the same every time the program
   runs), so that no command always follows the same one: what a process
   leaves the kernel to do once it has exited (closing its sockets, freeing its
   memory) lands on the run after it, and a heavy one (iputils ping) cost
   whichever came next about 20 us a run. Prints, per
   command, "command|median wall time in ms|median peak RSS in KiB|runs that
   did not exit with status 0".
   Usage: interleave RUNS WARMUP 'command args' ...  (words split at spaces) */
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int runs = atoi(argv[1]), warmup = atoi(argv[2]), n = argc - 3;
  char*** words = calloc((size_t)n, sizeof *words);
  double* ms = calloc((size_t)n * (size_t)runs, sizeof *ms);
  double* kib = calloc((size_t)n * (size_t)runs, sizeof *kib);
  int* failed = calloc((size_t)n, sizeof *failed);
  for (int c = 0; c < n; ++c) {
    words[c] = calloc(64, sizeof **words);
    char* text = strdup(argv[3 + c]);
    int w = 0;
    for (char* t = strtok(text, " "); t != NULL && w < 63; t = strtok(NULL, " ")) words[c][w++] = t;
  }
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int* order = calloc((size_t)n, sizeof *order);
  for (int c = 0; c < n; ++c) order[c] = c;
  uint32_t seed = 2463534242u;
  for (int r = -warmup; r < runs; ++r) {
    for (int i = n - 1; i > 0; --i) {  /* Fisher-Yates, from a fixed xorshift */
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      const int j = (int)(seed % (uint32_t)(i + 1)), t = order[i];
      order[i] = order[j], order[j] = t;
    }
    for (int turn = 0; turn < n; ++turn) {
      const int c = order[turn];
      struct timespec start, end;
      struct rusage usage;
      pid_t pid;
      int status;
      clock_gettime(CLOCK_MONOTONIC, &start);
      if (posix_spawnp(&pid, words[c][0], &quiet, NULL, words[c], environ) != 0) return 3;
      wait4(pid, &status, 0, &usage);
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (r < 0) continue;
      failed[c] += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      ms[c * runs + r] = (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
      kib[c * runs + r] = (double)usage.ru_maxrss;
    }
  }
  for (int c = 0; c < n; ++c)
    printf("%s|%.4f|%.0f|%d\n", argv[3 + c], median(ms + c * runs, runs), median(kib + c * runs, runs), failed[c]);
  return 0;
}
