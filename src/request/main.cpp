// The program's entry: one CGI request per process.
#include <new>

#include "platform/platform.h"
#include "reply/reply.h"
#include "request/request.h"

int main(int argc, char** argv) {
    int status;
    try {
        status = run_request(argc, argv);
    } catch (const std::bad_alloc&) {
        // Written where the output stands, as any error page.
        fail(message_no_memory);
    }
    exit_process(status);
}
