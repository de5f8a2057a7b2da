// A one-off table request: log on, ask for a table, print its field set and
// rows as they arrive (example::request_printer shows the events), then shut
// down in order: request, session, client.
//
//   table_request host:port [request]
#include <cstdio>

#include "example_host.h"

namespace qc = zorv::quib::client;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: table_request host:port [request]\n");
        return 2;
    }
    const char* name = argc > 2 ? argv[2] : "quotes";
    example::request_printer printer;  // outlives the request
    const int rc = example::run_host(argv[1], nullptr, [&](qc::isession* session) {
        // Done when the table has ended once, or the server refused it.
        return example::run_request(session, name, qc::format_table, false, printer,
                                    [&] { return printer.wait(1, 0); });
    });
    return rc == 0 ? 0 : 1;
}
