/* The cost of starting any CGI process: a program that only prints a fixed small page. */
#include <stdio.h>

int main(void) {
    fputs("Content-type: text/html\r\n\r\n<HTML><BODY>ok</BODY></HTML>\r\n", stdout);
    return 0;
}
