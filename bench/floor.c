/* The yardstick for a folder page: read the folder, stat and read the attribute of each entry on
 * a pool of threads (the same sizes as the program's), sort by name, print a row of a given size
 * for each entry. Nothing a real page needs beyond that: no name conversion, no escaping. */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

struct entry {
    char* name;
    struct stat st;
    int bits;
};

static struct entry* entries;
static size_t count;
static atomic_size_t next_slice;
static int folder_fd;
static const char* folder;

static void* look_up(void* unused) {
    (void)unused;
    char path[4096];
    for (;;) {
        size_t begin = atomic_fetch_add(&next_slice, 64);
        if (begin >= count) return NULL;
        size_t end = begin + 64 < count ? begin + 64 : count;
        for (size_t i = begin; i < end; ++i) {
            fstatat(folder_fd, entries[i].name, &entries[i].st, 0);
            snprintf(path, sizeof path, "%s/%s", folder, entries[i].name);
            char value[64];
            entries[i].bits = getxattr(path, "user.DOSATTRIB", value, sizeof value) > 0;
        }
    }
}

static int by_name(const void* a, const void* b) {
    return strcmp(((const struct entry*)a)->name, ((const struct entry*)b)->name);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    folder = argv[1];
    size_t row_bytes = (size_t)atol(argv[2]);
    DIR* d = opendir(folder);
    if (!d) return 1;
    folder_fd = dirfd(d);
    size_t capacity = 1024;
    entries = malloc(capacity * sizeof *entries);
    struct dirent* e;
    while ((e = readdir(d))) {
        if (count == capacity) entries = realloc(entries, (capacity *= 2) * sizeof *entries);
        entries[count++].name = strdup(e->d_name);
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = cpus < 8 ? (int)cpus : 8;
    if (count < 1024) threads = 1;
    pthread_t ids[8];
    for (int i = 1; i < threads; ++i) pthread_create(&ids[i], NULL, look_up, NULL);
    look_up(NULL);
    for (int i = 1; i < threads; ++i) pthread_join(ids[i], NULL);
    qsort(entries, count, sizeof *entries, by_name);
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    fputs("Content-type: text/html\r\n\r\n", stdout);
    char row[4096];
    if (row_bytes > sizeof row - 1) row_bytes = sizeof row - 1;
    for (size_t i = 0; i < count; ++i) {
        struct tm tm;
        localtime_r(&entries[i].st.st_mtime, &tm);
        int n = snprintf(row, sizeof row, "<TR><TD>%s</TD><TD>%04d-%02d-%02d %lld Byte</TD></TR>",
                         entries[i].name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         (long long)entries[i].st.st_size);
        while ((size_t)n < row_bytes - 2) row[n++] = ' ';
        row[n++] = '\r';
        row[n++] = '\n';
        fwrite(row, 1, (size_t)n, stdout);
    }
    return 0;
}
