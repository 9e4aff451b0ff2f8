/* Times whole processes for the benchmark scripts, so that what is measured
 * is the program and not the harness: a Python subprocess call costs a fork
 * of the interpreter, several milliseconds that land on both sides of a
 * comparison and shrink its ratio towards 1. This driver is a small C
 * process that starts each command with posix_spawnp (a vfork, no copy of
 * its address space) and collects it with wait4, whose rusage gives the
 * child's own CPU time and peak resident set.
 *
 *   spawn_timer [--out DIR] -- ARGV... [-- ARGV...]...
 *
 * The commands are numbered from 0 in the order given. Each line read from
 * standard input names one command by number; the driver runs it once and
 * answers with one line:
 *
 *   <number> <wall ns> <user+system CPU ns> <max RSS KiB> <exit status>
 *
 * (the exit status is 128 + the signal for a child killed by one). The
 * child's standard input is /dev/null; its standard output and error go to
 * DIR/out and DIR/err, emptied before each run (to /dev/null without
 * --out), so that the caller can check what it printed between runs. The
 * caller decides the order, interleaving and any work between runs (such
 * as reading a server's counters), all outside the timed span, which runs
 * from just before posix_spawn to wait4's return.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long timeval_ns(struct timeval t) {
  return (long long)t.tv_sec * 1000000000LL + (long long)t.tv_usec * 1000LL;
}

int main(int argc, char **argv) {
  const char *out_dir = NULL;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--out") == 0) {
    out_dir = argv[i + 1];
    i += 2;
  }
  /* Split the rest at each "--" into NULL-terminated argument vectors, in place. */
  char **commands[64];
  int count = 0;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (i + 1 < argc && strcmp(argv[i + 1], "--") != 0) {
        if (count == 64) {
          fprintf(stderr, "spawn_timer: at most 64 commands\n");
          return 2;
        }
        commands[count++] = &argv[i + 1];
      }
    }
  }
  if (count == 0) {
    fprintf(stderr, "usage: spawn_timer [--out DIR] -- ARGV... [-- ARGV...]...\n");
    return 2;
  }

  char out_path[4096], err_path[4096];
  if (out_dir != NULL) {
    snprintf(out_path, sizeof out_path, "%s/out", out_dir);
    snprintf(err_path, sizeof err_path, "%s/err", out_dir);
  } else {
    strcpy(out_path, "/dev/null");
    strcpy(err_path, "/dev/null");
  }

  setvbuf(stdout, NULL, _IOLBF, 0);
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char *end = NULL;
    const long which = strtol(line, &end, 10);
    if (end == line || which < 0 || which >= count) {
      fprintf(stderr, "spawn_timer: no command %s", line);
      return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);

    char **child_argv = commands[which];
    pid_t pid;
    int status = 0;
    struct rusage usage;
    const long long start = now_ns();
    const int rc = posix_spawnp(&pid, child_argv[0], &actions, NULL, child_argv, environ);
    if (rc == 0) {
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    const long long wall = now_ns() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      fprintf(stderr, "spawn_timer: starting %s: %s\n", child_argv[0], strerror(rc));
      return 1;
    }
    const int exit_status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    printf("%ld %lld %lld %ld %d\n", which, wall,
           timeval_ns(usage.ru_utime) + timeval_ns(usage.ru_stime), usage.ru_maxrss, exit_status);
  }
  return 0;
}
