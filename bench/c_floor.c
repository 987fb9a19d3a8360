/* The floor for reading framed bytes from a serial device: poll, read 4096
 * bytes, count the frames ended by each delimiter, nothing else. What any
 * reader that hands frames to Python spends beyond this is its own cost.
 *
 *   c_floor SOURCE FRAMES KEEP_FILE REPORT TIMEOUT_S
 *
 * SOURCE is a device path, or fd:N for an inherited descriptor. FRAMES is
 * the number of frames to wait for; 0 means the count comes later as a line
 * on standard input (the writer knows it only once it has stopped). The
 * first 64 KiB read are saved to KEEP_FILE ("-": not saved) so the caller
 * can check them. REPORT is "none"; "times", to keep each frame's completion
 * time (CLOCK_MONOTONIC right after the read that brought its delimiter);
 * or "progress", to print the running frame count after every read that
 * completed frames, so that a sender can pace itself by what was taken.
 * A read costs much the same however much it returns, so the cost per frame
 * depends on how full reads come back (a floor as fast as its writer gets a
 * few frames a read): the reads are counted.
 *
 * Protocol: prints "ready" once the device is open, waits for "go" on
 * standard input, takes the clock and the CPU time, prints "started", then
 * reads. On success it prints "done FRAMES BYTES ELAPSED_NS CPU_NS READS"
 * (elapsed from go to the read completing the last frame, CPU of this
 * process over the same span, user and system, and the reads that returned
 * bytes) and then, with "times", one time per line. Exit status 1 when the
 * frames did not all arrive within TIMEOUT_S.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { READ_SIZE = 4096, KEEP_LIMIT = 64 * 1024, IDLE_POLL_MS = 10 };

static uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t cpu_ns(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return ((uint64_t)usage.ru_utime.tv_sec + (uint64_t)usage.ru_stime.tv_sec) * 1000000000u +
         ((uint64_t)usage.ru_utime.tv_usec + (uint64_t)usage.ru_stime.tv_usec) * 1000u;
}

static void say(const char *line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/* The frame count arrives as one line; until it has, *target stays 0. */
static int read_target(char *line, size_t *used, size_t capacity, uint64_t *target) {
  ssize_t n = read(STDIN_FILENO, line + *used, capacity - 1 - *used);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  *used += (size_t)n;
  line[*used] = '\0';
  if (strchr(line, '\n')) *target = strtoull(line, NULL, 10);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s SOURCE FRAMES KEEP_FILE none|times|progress TIMEOUT_S\n", argv[0]);
    return 2;
  }
  const char *source = argv[1];
  uint64_t target = strtoull(argv[2], NULL, 10);
  const char *keep_path = strcmp(argv[3], "-") == 0 ? NULL : argv[3];
  int record_times = strcmp(argv[4], "times") == 0;
  int print_progress = strcmp(argv[4], "progress") == 0;
  if (!record_times && !print_progress && strcmp(argv[4], "none") != 0) {
    fprintf(stderr, "c_floor: REPORT must be none, times or progress, not %s\n", argv[4]);
    return 2;
  }
  double timeout_s = atof(argv[5]);

  int fd = strncmp(source, "fd:", 3) == 0 ? atoi(source + 3)
                                          : open(source, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
    fprintf(stderr, "c_floor: cannot open %s: %s\n", source, strerror(errno));
    return 1;
  }
  /* Record times only where the count is known up front, so the array can be sized once. */
  uint64_t *times = record_times && target ? calloc(target, sizeof *times) : NULL;
  unsigned char *kept = malloc(KEEP_LIMIT);
  if ((record_times && target && !times) || !kept) return 1;

  say("ready");
  char line[64] = "";
  size_t used = 0;
  char *end_of_go;
  while (!(end_of_go = strchr(line, '\n'))) {
    ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (n <= 0) return 1;
    used += (size_t)n;
    line[used] = '\0';
  }
  used = strlen(end_of_go + 1);
  memmove(line, end_of_go + 1, used + 1);
  if (!target && strchr(line, '\n')) target = strtoull(line, NULL, 10);
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  uint64_t start_ns = monotonic_ns();
  uint64_t start_cpu = cpu_ns();
  say("started");
  uint64_t deadline_ns = start_ns + (uint64_t)(timeout_s * 1e9);
  uint64_t frames = 0, bytes = 0, reads = 0, last_frame_ns = start_ns;
  size_t kept_bytes = 0;
  int in_frame = 0;
  unsigned char buf[READ_SIZE];
  struct pollfd pfd = {.fd = fd, .events = POLLIN};

  while (!target || frames < target) {
    if (monotonic_ns() > deadline_ns) {
      fprintf(stderr, "c_floor: %llu of %llu frames after %g s\n", (unsigned long long)frames,
              (unsigned long long)target, timeout_s);
      return 1;
    }
    int ready = poll(&pfd, 1, IDLE_POLL_MS);
    if (ready == 0) {
      /* Idle: only now look for the count, so a stream in full flow costs one poll per read. */
      if (!target && read_target(line, &used, sizeof line, &target) < 0) return 1;
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fprintf(stderr, "c_floor: read: %s\n", strerror(errno));
      return 1;
    }
    if (n == 0) {
      fprintf(stderr, "c_floor: end of file after %llu frames\n", (unsigned long long)frames);
      return 1;
    }
    ++reads;
    uint64_t now_ns = monotonic_ns();
    uint64_t frames_before = frames;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i]) {
        in_frame = 1;
      } else if (in_frame) {
        in_frame = 0;
        if (times && frames < target) times[frames] = now_ns;
        ++frames;
      }
    }
    if (frames != frames_before) {
      last_frame_ns = now_ns;
      if (print_progress) {
        printf("%llu\n", (unsigned long long)frames);
        fflush(stdout);
      }
    }
    if (kept_bytes < KEEP_LIMIT) {
      size_t take = (size_t)n < KEEP_LIMIT - kept_bytes ? (size_t)n : KEEP_LIMIT - kept_bytes;
      memcpy(kept + kept_bytes, buf, take);
      kept_bytes += take;
    }
    bytes += (uint64_t)n;
  }
  uint64_t cpu = cpu_ns() - start_cpu;

  if (keep_path) {
    FILE *out = fopen(keep_path, "wb");
    if (!out || fwrite(kept, 1, kept_bytes, out) != kept_bytes || fclose(out) != 0) return 1;
  }
  printf("done %llu %llu %llu %llu %llu\n", (unsigned long long)frames, (unsigned long long)bytes,
         (unsigned long long)(last_frame_ns - start_ns), (unsigned long long)cpu, (unsigned long long)reads);
  for (uint64_t i = 0; times && i < frames; ++i) printf("%llu\n", (unsigned long long)times[i]);
  return fflush(stdout) == 0 ? 0 : 1;
}
