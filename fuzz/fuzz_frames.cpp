// Runs arbitrary bytes through a session's frame parser and reassembly, cut
// into chunks whose sizes the input chooses, and reads every message that
// comes out to its end.
//
// Input: byte 0 says how many of the following bytes give chunk sizes
// (1 to 16, cycled; a size byte b means 1 + b * 17 bytes, so chunks range
// from single bytes to whole 4 KiB reads); the rest is the stream.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

// Reads what the frame layer hands on, and gives reassembly buffers back.
class frame_session : public fuzz_session {
public:
    using fuzz_session::fuzz_session;

    // Reads the message the way handlers do, until at_end.
    void dispatch_message(unsigned kind, message_buffer& m) override {
        check(kind < 256);
        const std::size_t size = m.size();
        string_dictionary dictionary;
        std::string text;
        for (unsigned step = kind; !m.at_end(); ++step) {
            const std::size_t before = m.consumed();
            bool isnull = false;
            switch (step % 5) {
            case 0: {
                std::uint64_t v;
                m.get_uvarint(v, isnull);
                break;
            }
            case 1: {
                std::int64_t v;
                m.get_svarint(v, isnull);
                break;
            }
            case 2:
                m.get_string(text, isnull);
                break;
            case 3:
                m.get_dictionary_string(dictionary, text, isnull);
                break;
            default:
                m.get_byte();
                break;
            }
            // Every read moves on or ends the message.
            check(m.consumed() > before || m.at_end());
            check(m.consumed() <= size);
        }
        ++session_statistics.messages;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t sizes_count = (data[0] & 0x0F) + 1u;
    if (size < 1 + sizes_count) return 0;
    const std::uint8_t* sizes = data + 1;
    const std::uint8_t* stream = data + 1 + sizes_count;
    const std::size_t stream_size = size - 1 - sizes_count;

    client_impl& client = shared_client();
    {
        auto session = std::make_unique<frame_session>(client);
        feed_chunks(
            *session, stream, stream_size, sizes, sizes_count, [](std::uint8_t b) { return 1 + std::size_t(b) * 17; },
            [&](std::size_t chunk) {
                if (chunk % 3 == 2) session->received_count.exchange(0);
            });
    }
    client.get_buffer_pool().purge();
    return 0;
}
