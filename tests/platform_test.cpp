// The portable layer's processor count and character-set conversion.
#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/client_impl.h"
#include "platform/platform.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/test_server.h"

extern char** environ;

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;

TEST(platform, processors_are_counted_among_the_low_32_bits_of_the_affinity_mask) {
    struct case_ {
        std::uint64_t mask;
        int count;
    };
    const case_ cases[] = {
        {0x1, 1},          {0x80000001, 2},           {0xFFFFFFFF, 32},
        {0xFFFFFFFFFF, 32},  // 40 processors
        {0x100000000, 0},  {0xFFFFFFFF00000000, 0},  {0x5555555555555555, 16},
    };
    for (const case_& c : cases) EXPECT_EQ(platform::processors_in_mask(c.mask), c.count) << std::hex << c.mask;

    // This process: its processors below 32.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int below_32 = 0;
    for (int cpu = 0; cpu < 32; ++cpu) below_32 += CPU_ISSET(cpu, &set) ? 1 : 0;
    EXPECT_EQ(platform::processor_count(), below_32);
}

TEST(platform, a_utf8_locale_passes_only_valid_utf8) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    EXPECT_EQ(platform::ansi_to_utf8("\xce\xb1 ok"), "\xce\xb1 ok");
    EXPECT_EQ(platform::ansi_to_utf8("ok\xff"), "");
    EXPECT_EQ(platform::ansi_to_utf8("cut \xce"), "");
    std::setlocale(LC_CTYPE, saved.c_str());
    // The "C" locale sends the host's bytes as they are.
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(platform::ansi_to_utf8("ok\xff"), "ok\xff");
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Puts the process's character set to ISO-8859-7 for the test's life: a
// system locale if there is one, else one built with localedef into a
// directory of the test's own (no root needed).
class greek_locale : public ::testing::Test {
protected:
    void SetUp() override {
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        saved = current != nullptr ? current : "C";
        if (std::setlocale(LC_CTYPE, name) != nullptr) return;
        char pattern[] = "/tmp/quib-locale-XXXXXX";
        if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no ISO-8859-7 locale: cannot make a directory";
        directory = pattern;
        const std::string target = directory + "/" + name;
        const char* argv[] = {"localedef", "-i", "el_GR", "-f", "ISO-8859-7", target.c_str(), nullptr};
        pid_t pid = 0;
        int status = -1;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "no ISO-8859-7 locale on this machine, and localedef could not build el_GR.ISO-8859-7";
        setenv("LOCPATH", directory.c_str(), 1);
        if (std::setlocale(LC_CTYPE, name) == nullptr)
            GTEST_SKIP() << "the ISO-8859-7 locale built by localedef could not be set";
    }
    void TearDown() override {
        std::setlocale(LC_CTYPE, saved.c_str());
        if (!directory.empty()) {
            unsetenv("LOCPATH");
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }

    static constexpr const char* name = "el_GR.ISO-8859-7";
    std::string saved;
    std::string directory;
};

TEST_F(greek_locale, texts_are_converted_to_utf8_or_give_nothing) {
    struct case_ {
        std::string in;
        std::string out;
    };
    const case_ cases[] = {
        {"user", "user"},
        {"\xe1\xe2\xe3", "\xce\xb1\xce\xb2\xce\xb3"},  // alpha beta gamma
        {"ok\xff", ""},                                 // 0xFF is no character of the set
        {"\xd2", ""},
    };
    for (const case_& c : cases) {
        EXPECT_EQ(platform::ansi_to_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(ansi_to_utf8(c.in), c.out) << c.in;
    }
    // Two bytes a character: a long text still fits the UTF-8 buffer.
    std::string expected;
    for (int i = 0; i < 700; ++i) expected += "\xce\xb1";
    EXPECT_EQ(ansi_to_utf8(std::string(700, '\xe1')), expected);
}

TEST_F(greek_locale, a_user_name_outside_ascii_arrives_at_the_server_as_utf8) {
    struct case_ {
        std::string user;
        std::string sent;
    };
    const case_ cases[] = {{"\xe1\xeb\xf6\xe1", "\xce\xb1\xce\xbb\xcf\x86\xce\xb1"}, {"bad\xff", ""}};
    for (const case_& c : cases) {
        t::recording_host host;
        t::test_server server;
        auto client = std::make_unique<client_impl>(nullptr);
        client->set_logger(&host);
        isession* session = nullptr;
        ASSERT_EQ(client->create_session(&session, &host, server.address().c_str(), c.user.c_str(), "pw", nullptr),
                  0);
        session->connect();
        ASSERT_TRUE(server.wait_messages(t::client_kind::logon, 1));
        EXPECT_EQ(server.last_connection()->logon().user, c.sent);
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

}  // namespace
}}}
