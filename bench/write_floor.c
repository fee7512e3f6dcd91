/* The least a one-field apply must do besides reading the files: write one file of
 * the given size durably twice (the journal, then the configuration file), each with
 * its directory synced.  Used only as the benchmark's floor.
 *
 *   write_floor SOURCE DIR
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void durable(const char* dir, const char* name, const char* data, ssize_t n) {
  char tmp[4096], dst[4096];
  snprintf(tmp, sizeof tmp, "%s/%s.tmp", dir, name);
  snprintf(dst, sizeof dst, "%s/%s", dir, name);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, n) != n || fsync(fd) != 0 || close(fd) != 0) exit(1);
  if (rename(tmp, dst) != 0) exit(1);
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || fsync(d) != 0 || close(d) != 0) exit(1);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  static char buf[1 << 21];
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return 1;
  durable(argv[2], "journal", buf, n);
  durable(argv[2], "file", buf, n);
  return 0;
}
