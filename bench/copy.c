/* What a web server's CGI costs to pass a large reply on: a program that copies a saved page. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    const char* path = getenv("COPY_FILE");
    FILE* f = path ? fopen(path, "rb") : NULL;
    if (!f) return 1;
    static char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        if (write(1, buffer, n) != (ssize_t)n) return 1;
    return 0;
}
