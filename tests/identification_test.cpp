/*
 * Checks the client's identification texts: the version string copied into a caller's buffer, the
 * fixed version and library id, a file version value rewritten as four dotted numbers, and the
 * application id built from a program path and that version. Each function is called directly with
 * fixed inputs, so the expected strings pin the exact formats.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/identification.h"

namespace zorv { namespace quib { namespace client {
namespace {

TEST(identification, version_text_is_copied_bounded_and_terminated) {
    char buf[100];
    std::memset(buf, 'x', sizeof(buf));
    copy_version_text(buf, 100);
    EXPECT_STREQ(buf, "1.2.5044.0 64b Debug Windows");
    // Every byte after the terminator must be zero too, not left as the 'x' filler.
    for (std::size_t i = std::strlen(buf); i < sizeof(buf); ++i) EXPECT_EQ(buf[i], '\0') << i;

    char small[12];
    std::memset(small, 'x', sizeof(small));
    // A len of 11 holds ten characters and a terminator, so the text is cut at exactly
    // "1.2.5044.0" and small[11], outside len, keeps its filler.
    copy_version_text(small, 11);
    EXPECT_STREQ(small, "1.2.5044.0");
    EXPECT_EQ(small[11], 'x') << "wrote past len";

    char one = 'x';
    copy_version_text(&one, 1);
    EXPECT_EQ(one, '\0');
    copy_version_text(&one, 0);  // no room at all: nothing is written
    copy_version_text(nullptr, 10);
}

TEST(identification, version_and_library_id_texts) {
    EXPECT_STREQ(library_version, "1.2.5044.0");
    // The bit count follows pointer size, so 32-bit builds expect "32b".
    EXPECT_EQ(make_version_text(), sizeof(void*) == 8 ? "1.2.5044.0 64b Debug Windows"
                                                      : "1.2.5044.0 32b Debug Windows");
    EXPECT_EQ(make_library_id(), "roveve_w 1.2.5044.0");
}

TEST(identification, file_version_is_rewritten_as_four_numbers) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2, 0, 1, 7", "2.0.1.7"},
        {"2.0.1.7", "2.0.0.0"},
        {"", ""},
        {" 1,2,  3,\t4 beta", "1.2.3.4"},
        {"5, 6", "5.6.0.0"},
        {"5 , 6", "5.0.0.0"},  // the comma must follow the number at once
        {"-1, 2, 3, 4", "-1.2.3.4"},
        {"v1, 2", "0.0.0.0"},
        {"99999999999, 1", "2147483647.1.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_file_version(c.in), c.out) << '"' << c.in << '"';
}

TEST(identification, application_id_from_path_and_version_resource) {
    const struct {
        const char* path;
        bool found;
        const char* file_version;
        const char* id;
    } cases[] = {
        {"D:\\apps\\host.exe", false, "", "host.exe"},
        {"D:\\apps\\host.exe", true, "2.0.1.7", "host.exe 2.0.1.7"},
        {"D:\\apps\\host.exe", true, "", "host.exe "},
        {"host.exe", false, "", "???"},
        {"host.exe", true, "2.0.1.7", "2.0.1.7"},
        {"", false, "", "???"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_application_id_from(c.path, c.found, c.file_version, '\\'), c.id) << c.path;
    }
    // The version resource's value as it reaches the id.
    EXPECT_EQ(make_application_id_from("D:\\apps\\host.exe", true, rewrite_file_version("2, 0, 1, 7"), '\\'),
              "host.exe 2.0.1.7");
    EXPECT_EQ(make_application_id_from("D:\\apps\\host.exe", true, rewrite_file_version("2.0.1.7"), '\\'),
              "host.exe 2.0.0.0");
}

TEST(identification, application_id_of_this_program_is_its_file_name) {
    EXPECT_EQ(make_application_id(), "quib_tests");
}

}
}}}
