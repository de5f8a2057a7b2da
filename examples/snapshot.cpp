// Blocking snapshots: a table as a recordset and a news text, each in one
// call on the host's own thread. No events to implement; the result stays
// valid until the next query of the same kind through the same requester.
//
//   snapshot host:port [table request] [text request]
#include <cstdio>

#include "example_host.h"

namespace qc = zorv::quib::client;

namespace {

void print_rows(qc::irecordset* rows) {
    const qc::field_set_definition_impl* fields = rows->get_field_set();
    std::printf("%llu rows\n", static_cast<unsigned long long>(rows->get_num_records()));
    char text[256];
    for (rows->rewind(); !rows->get_eof(); rows->move_next()) {
        for (std::uint64_t c = 0; c < fields->count; ++c) {
            // By column here; get_value("NAME") finds a column by field name.
            const qc::quib_variant* value = rows->get_value(static_cast<int>(c));
            if (value == nullptr || value->is_null) {
                std::printf(" %s=-", fields->fields[c].name);
                continue;
            }
            value->to_string(text, sizeof text);
            std::printf(" %s=%s", fields->fields[c].name, text);
        }
        std::printf("\n");
    }
}

int query(qc::isnapshot_requester* requester, const char* table, const char* news) {
    // Time-outs are in seconds; a query returns 0 only with its whole reply.
    qc::irecordset* rows = nullptr;
    int rc = requester->query_recordset(&rows, table, 10);
    if (rc != 0) return example::failed("query_recordset", rc, requester->get_last_error());
    print_rows(rows);

    const char* text = nullptr;
    rc = requester->query_text(&text, news, 10, qc::format_text);
    if (rc != 0) return example::failed("query_text", rc, requester->get_last_error());
    std::printf("news: %s\n", text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: snapshot host:port [table request] [text request]\n");
        return 2;
    }
    const char* table = argc > 2 ? argv[2] : "quotes";
    const char* news = argc > 3 ? argv[3] : "news/latest";
    const int rc = example::run_host(argv[1], nullptr, [&](qc::isession* session) {
        return example::with_requester(session,
                                       [&](qc::isnapshot_requester* requester) { return query(requester, table, news); });
    });
    return rc == 0 ? 0 : 1;
}
