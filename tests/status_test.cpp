/*
 * Checks three things. throw_quib_exception picks an exception class by its numeric code and keeps
 * the code and message. quib_exception cuts long messages and replaces an empty one with "Unknown
 * exception". run_with_status turns a thrown quib_exception into a return code, records it in a
 * last_error_slot, clears it on success and lets other exceptions pass through.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/status.h"

namespace zorv { namespace quib { namespace client {
namespace {

// The class an exception of this code is thrown as: 1 to 7 for the
// subclasses, 0 for the base class alone. The family has no virtual
// functions, so the catch clauses tell the classes apart.
int thrown_class(int code) {
    try {
        throw_quib_exception(code, "text");
    } catch (const quib_exception_general& e) {
        // -100 means the right class was caught but the code came back changed, so a wrong code
        // never looks like a class index.
        return e.get_code() == code ? 1 : -100;
    } catch (const quib_exception_invalid_parameter& e) {
        return e.get_code() == code ? 2 : -100;
    } catch (const quib_exception_connect& e) {
        return e.get_code() == code ? 3 : -100;
    } catch (const quib_exception_proxy& e) {
        return e.get_code() == code ? 4 : -100;
    } catch (const quib_exception_not_logged_in& e) {
        return e.get_code() == code ? 5 : -100;
    } catch (const quib_exception_disconnected& e) {
        return e.get_code() == code ? 6 : -100;
    } catch (const quib_exception_timeout& e) {
        return e.get_code() == code ? 7 : -100;
    } catch (const quib_exception& e) {
        return e.get_code() == code && std::string(e.get_message()) == "text" ? 0 : -100;
    }
    // -200 is reached only if nothing was thrown at all.
    return -200;
}

TEST(status, throw_by_code_selects_the_class_and_keeps_the_code) {
    for (int code = 1; code <= 7; ++code) EXPECT_EQ(thrown_class(code), code);
    // Codes outside 1 to 7, zero and negatives included, fall back to the base class and still
    // keep their code and text.
    for (int code : {0, 8, 9999, -1}) EXPECT_EQ(thrown_class(code), 0) << code;
    try {
        throw_quib_exception(2, "Invalid address");
    } catch (const quib_exception& e) {
        EXPECT_EQ(e.get_code(), 2);
        EXPECT_STREQ(e.get_message(), "Invalid address");
    }
}

TEST(status, message_is_cut_at_999_characters_and_empty_reads_unknown) {
    std::string long_text(1500, 'x');
    // The 'y' sits on the last kept character (index 998), so a cut at 998 or 1000 characters
    // would fail the comparison.
    long_text[998] = 'y';
    quib_exception e(1, long_text.c_str());
    EXPECT_EQ(std::string(e.get_message()), long_text.substr(0, 999));
    quib_exception empty(3, "");
    EXPECT_STREQ(empty.get_message(), "Unknown exception");
}

TEST(status, handler_records_the_last_error_and_clears_it_on_success) {
    last_error_slot slot;
    int out = 7;
    int rc = run_with_status(slot, [&] {
        throw_quib_exception(2, "Invalid address");
        out = 1;
    });
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(slot.last_error, "Invalid address");
    EXPECT_EQ(slot.last_error_code, 2);
    // out stays 7 because the throw skips the assignment inside the lambda.
    EXPECT_EQ(out, 7);

    rc = run_with_status(slot, [&] { out = 1; });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slot.last_error, "");
    EXPECT_EQ(slot.last_error_code, 0);
    EXPECT_EQ(out, 1);

    quib_exception empty(4, "");
    rc = run_with_status(slot, [&] { throw empty; });
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(slot.last_error, "Unknown exception");

    // std::bad_alloc is not a quib_exception, so it escapes run_with_status; the next check shows
    // the slot keeps the previous error.
    EXPECT_THROW(run_with_status(slot, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(slot.last_error, "Unknown exception");
}

}  // namespace
}}}
