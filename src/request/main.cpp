// The program's entry: one CGI request per process, or resident, answering FastCGI requests.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "request/request.h"
#include "server/server.h"

int main(int argc, char** argv) {
    const std::string path = program_path(argc, argv);
    settings_file settings;
    settings.path = settings_file_path(path);
    std::unique_ptr<out_stream> stream(new out_stream);
    kept_pages pages;
    const request_handler handler = [&](environment env, request_input& input, out_stream& out,
                                        const problem_log& log) {
        // Also where the request ends in an exception (its peer gone).
        struct after {
            ~after() {
                after_resident_request();
            }
        } done;
        return run_request(path, settings, std::move(env), input, out, log, &pages);
    };
    if (std::optional<int> status = serve_resident(*stream, handler)) return *status;

    environment env = process_environment();
    notice_if_started_by_hand(env, settings.path);
    out_start_cgi();
    out_begin(*stream, cgi_sink());
    const std::optional<std::uint64_t> body_length = announced_body_length(env);
    cgi_standard_input input = cgi_input(body_length.value_or(UINT64_MAX), most_input_ms);
    try {
        const int status =
            run_request(path, settings, std::move(env), input.text, *stream, cgi_problem_log());
        out_flush(*stream);
        // Every reply, the error page among them, is written by now; the web server has the
        // whole of it before the process ends.
        drop_rest_of_body(input, body_length);
        return status;
    } catch (const connection_lost&) {
        // The web server no longer reads the reply: the work stops there, as it ends, with
        // nothing wrong in the request itself.
        return 0;
    }
}
