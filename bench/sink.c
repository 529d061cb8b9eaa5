/* The bare reader for the loopback limit: accepts CLIENTS connections on 127.0.0.1:PORT,
 * reads them all to the end and drops the bytes, then prints the byte count and the
 * CLOCK_MONOTONIC time of the last end (the clock Python's time.monotonic reads).
 * With BYTES, a network printer: it takes one connection after another, each read to its end
 * and closed, until BYTES have come in all.
 * Reads of 64 KiB: small enough to stay in cache, the fastest size measured here.
 *   bench-sink PORT [CLIENTS [BYTES]]     prints "ready", later "BYTES SECONDS" [CONNECTIONS] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { maxClients = 64, chunk = 1 << 16 };

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [CLIENTS]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? atoi(argv[2]) : 1;
    if (clients < 1 || clients > maxClients) return 2;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, clients) != 0) {
        perror("bench-sink");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    static char buffer[chunk];
    unsigned long long total = 0;
    struct timespec now;
    if (argc > 3) {
        const unsigned long long expected = strtoull(argv[3], NULL, 10);
        unsigned long connections = 0;
        while (total < expected) {
            const int connection = accept(listener, NULL, NULL);
            if (connection < 0) return 1;
            ++connections;
            ssize_t n;
            while ((n = read(connection, buffer, sizeof buffer)) > 0) total += (unsigned long long)n;
            close(connection);
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("%llu %.9f %lu\n", total, (double)now.tv_sec + (double)now.tv_nsec / 1e9, connections);
        return 0;
    }
    struct pollfd open[maxClients];
    for (int i = 0; i < clients; ++i) {
        open[i].fd = accept(listener, NULL, NULL);
        open[i].events = POLLIN;
        if (open[i].fd < 0) return 1;
    }
    int left = clients;
    while (left > 0) {
        if (poll(open, (nfds_t)clients, 30000) <= 0) break; /* bounded: 30 s of silence ends it */
        for (int i = 0; i < clients; ++i) {
            if (open[i].fd < 0 || !(open[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(open[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                total += (unsigned long long)n;
                continue;
            }
            close(open[i].fd);
            open[i].fd = -1; /* poll skips negative descriptors */
            --left;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%llu %.9f\n", total, (double)now.tv_sec + (double)now.tv_nsec / 1e9);
    return left == 0 ? 0 : 1;
}
