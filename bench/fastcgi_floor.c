/* The yardstick for a resident reply: a FastCGI responder that does nothing. It answers every
 * request with the same small GIF reply in one write, keeps each connection, and serves many
 * connections per process as the program does, with as many processes on one listening socket.
 * What it reaches through a web server is the most any FastCGI program can reach there. Given a
 * file, it sends that file's bytes as the reply instead (a saved page of the program's, header
 * included): what a reply of that size costs to pass on, with none of the work of making it.
 *
 *     fastcgi_floor SOCKET_PATH PROCESSES [REPLY_FILE] */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { most_connections = 64, buffer_size = 1 << 17, most_reply = 65535 };

static const char gif_reply[] =
    "Content-type: image/gif\r\n\r\n"
    "GIF89a\x10\x00\x10\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x10\x00\x10\x00\x00\x02\x0e\x84\x8f\xa9\xcb\xed\x0f\xa3\x9c\xb4\xda\x8b"
    "\xb3\x00;";

/* The reply: the GIF above, or the file's bytes (one record's worth at most). */
static const char* reply_body = gif_reply;
static size_t reply_length = sizeof gif_reply - 1;

struct connection {
    int fd;
    size_t held;
    unsigned char bytes[buffer_size];
};

static void put_header(unsigned char* at, int type, unsigned id, size_t length) {
    const unsigned char header[8] = {1, (unsigned char)type, (unsigned char)(id >> 8),
                                     (unsigned char)id, (unsigned char)(length >> 8),
                                     (unsigned char)length, 0, 0};
    memcpy(at, header, 8);
}

/* Answers every request whose input has ended; 0 where the connection is over. */
static int take(struct connection* c) {
    size_t at = 0;
    while (c->held - at >= 8) {
        const unsigned char* r = c->bytes + at;
        const size_t length = (size_t)r[4] << 8 | r[5], padding = r[6];
        if (c->held - at < 8 + length + padding) break;
        const unsigned id = (unsigned)r[2] << 8 | r[3];
        if (r[1] == 5 && length == 0) { /* the end of the request's input */
            static unsigned char out[most_reply + 64];
            const size_t body = reply_length;
            put_header(out, 6, id, body);
            memcpy(out + 8, reply_body, body);
            put_header(out + 8 + body, 6, id, 0);
            put_header(out + 16 + body, 3, id, 8);
            memset(out + 24 + body, 0, 8);
            const size_t total = 32 + body;
            if (send(c->fd, out, total, MSG_NOSIGNAL) != (ssize_t)total) return 0;
        }
        at += 8 + length + padding;
    }
    memmove(c->bytes, c->bytes + at, c->held - at);
    c->held -= at;
    return 1;
}

static void serve(int listener) {
    static struct connection connections[most_connections];
    struct pollfd waits[most_connections + 1];
    int open = 0;
    for (;;) {
        waits[0].fd = listener;
        waits[0].events = POLLIN;
        for (int i = 0; i < open; ++i) {
            waits[i + 1].fd = connections[i].fd;
            waits[i + 1].events = POLLIN;
        }
        if (poll(waits, (nfds_t)open + 1, -1) < 0) continue;
        for (int i = open - 1; i >= 0; --i) {
            if (!waits[i + 1].revents) continue;
            struct connection* c = &connections[i];
            const ssize_t n = recv(c->fd, c->bytes + c->held, buffer_size - c->held, 0);
            if (n > 0) c->held += (size_t)n;
            if (n <= 0 || !take(c) || c->held == buffer_size) {
                close(c->fd);
                connections[i].fd = connections[open - 1].fd;
                connections[i].held = connections[open - 1].held;
                memcpy(connections[i].bytes, connections[open - 1].bytes, connections[i].held);
                --open;
            }
        }
        if ((waits[0].revents & POLLIN) && open < most_connections) {
            const int fd = accept(listener, NULL, NULL);
            if (fd >= 0) {
                connections[open].fd = fd;
                connections[open].held = 0;
                ++open;
            }
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s SOCKET_PATH PROCESSES [REPLY_FILE]\n", argv[0]);
        return 2;
    }
    if (argc == 4) {
        static char file_reply[most_reply + 1];
        FILE* f = fopen(argv[3], "rb");
        if (!f) {
            perror(argv[3]);
            return 1;
        }
        reply_length = fread(file_reply, 1, sizeof file_reply, f);
        fclose(f);
        if (reply_length > most_reply) {
            fprintf(stderr, "%s: more than one record's %d bytes\n", argv[3], most_reply);
            return 1;
        }
        reply_body = file_reply;
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {0};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, 1024)) {
        perror("fastcgi_floor");
        return 1;
    }
    /* The processes share the socket: one that finds another took the connection goes on. */
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    for (int i = 1; i < atoi(argv[2]); ++i)
        if (fork() == 0) break;
    serve(listener);
    return 0;
}
