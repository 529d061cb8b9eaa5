/* The least a durable write needs, for the spool folder's latency rows: a file preallocated
 * once, then COUNT writes of 100 bytes, each made durable with one fdatasync, a pause of
 * PAUSE_US microseconds between them. Prints the p50 and p99 of a write and its flush in ms.
 *   durable_write PATH COUNT PAUSE_US */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: durable_write PATH COUNT PAUSE_US\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    const useconds_t pause = (useconds_t)atoi(argv[3]);
    const int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || count <= 0 || posix_fallocate(fd, 0, (off_t)count * 4096) != 0 || fsync(fd) != 0) {
        perror("durable_write");
        return 1;
    }
    double* took = calloc((size_t)count, sizeof *took);
    char block[100] = {0};
    for (int i = 0; i < count; ++i) {
        const double start = now_ms();
        if (pwrite(fd, block, sizeof block, (off_t)i * 4096) != (ssize_t)sizeof block || fdatasync(fd) != 0) {
            perror("durable_write");
            return 1;
        }
        took[i] = now_ms() - start;
        usleep(pause);
    }
    qsort(took, (size_t)count, sizeof *took, by_value);
    printf("%.4f %.4f\n", took[(count - 1) / 2], took[(int)((count - 1) * 0.99 + 0.5)]);
    close(fd);
    unlink(argv[1]);
    return 0;
}
